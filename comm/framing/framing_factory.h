#pragma once
// Turns the result of a connect into the framing of the connection: names it, decides which
// carriers it gets and builds it: on the clock of the connect result, with its settings. Static
// functions, no state.
#include <memory>
#include <string>

#include "util/tsi.h"

namespace trelk {

class ConnectionData;
class Framing;
class Transceiver;
class UTrelkConnection;

class FramingFactory {
 public:
  FramingFactory() = delete;

  // The data-packet sequence number a framing over a transceiver starts from.
  static constexpr uint16_t kFirstMicroSequence = 3;

  // The printed TSI, followed by one space and name when name is neither null nor empty.
  static std::string makeId(const TSI& tsi, const char* name);

  // Relay-only packet framing with the client role; empty (and an error line) without relays.
  static std::shared_ptr<Framing> createClientFraming(ConnectionData& data, const char* name);
  // The same without the client role.
  static std::shared_ptr<Framing> createServerFraming(ConnectionData& data, const char* name);
  // Packet framing over the given transceiver (may be empty), with a relay carrier beside it
  // only when the peer understands tags and relays exist. Sets the crypto helper's sequence.
  static std::shared_ptr<Framing> createMicroFraming(ConnectionData& data, const char* name,
                                                     std::shared_ptr<Transceiver> transceiver);
  // The framing over a legacy LAN device's dialogue.
  static std::shared_ptr<Framing> createLocalMicroFraming(const std::shared_ptr<UTrelkConnection>& connection,
                                                          const TSI& tsi, const char* name);

 private:
  static std::shared_ptr<Framing> createRelayFraming(ConnectionData& data, const char* name, bool clientRole);
  static bool tagSupported(const ConnectionData& data);
};

}  // namespace trelk
