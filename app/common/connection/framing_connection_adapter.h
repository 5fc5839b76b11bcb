#pragma once
// The one AbstractConnection there is: the framing of one established peer connection presented
// as that connection. Framing results become receive statuses (mapFramingToConnectionStatus);
// users that need the framing's own operations (streams, tunnels, request/response) take it with
// framing(). No lock of its own: the framing locks itself, the base fields stay under the base
// mutex. Destroying the adapter closes the first framing, even when another owner still holds it.
#include <memory>

#include <boost/shared_ptr.hpp>

#include "app/common/connection/abstract_connection.h"

namespace trelk {

class ClientPeerConnectData;
class Framing;

class FramingConnectionAdapter : public AbstractConnection {
 public:
  // `framing` must be set. The name is the framing's.
  FramingConnectionAdapter(std::shared_ptr<Framing> framing, bool udev);
  // Two framings; the name is second's + "=>" + first's. Only the first is closed on destruction.
  FramingConnectionAdapter(std::shared_ptr<Framing> first, std::shared_ptr<Framing> second, bool udev);
  ~FramingConnectionAdapter() override;

  // The adapter over the framing of a connect's result. False, `out` untouched, when the result
  // yields no framing or reached no device-stack peer (U_NONE). The framing is taken out of
  // `data` either way.
  [[nodiscard]] static bool create(boost::shared_ptr<AbstractConnection>& out, ClientPeerConnectData& data);

  // 0 → 0, 2 → 1, 6 → 4, every other framing result → 5.
  static int mapFramingToConnectionStatus(int framingResult);

  std::shared_ptr<Framing> framing() const { return framing_; }

  // Waits microseconds / 1000 milliseconds (truncated).
  int getReceiveStatus(int microseconds) override;
  int receive(char* buffer, size_t capacity, size_t& received, uint16_t* tag, std::ostream* log) override;
  int send(const char* data, int length, uint16_t* tag) override;
  // True only when every framing reported CLOSED.
  bool close() override;
  bool forceClose() override { return close(); }
  bool closeRead() override { return true; }
  bool closeWrite() override { return close(); }
  bool isClosed() override;
  bool isWriteable() override;
  // The framing's state; the base flag is not consulted.
  bool isOpen() override;
  bool isOtherPeerMicroDevice() override;
  // Never used: request/response goes through framing(). A call logs at fatal level and exits
  // the process.
  bool sendAndReceive(char* buffer, size_t capacity, size_t requestLength, size_t& replyLength, size_t waitMs,
                      size_t retransmitMs, int& error, int& deviceException) override;

 private:
  std::shared_ptr<Framing> framing_;
  std::shared_ptr<Framing> secondFraming_;
  const bool udev_;
};

}  // namespace trelk
