#pragma once
// What a framing needs of the manager of its streams. The streams themselves are built on top of
// the framing; until a factory is installed none is made and stream packets have no listener.
#include <memory>
#include <string>

namespace trelk {

class Framing;
class Packet;

class FramingStreamManager {
 public:
  virtual ~FramingStreamManager() = default;
  // Ends listening for new streams.
  virtual void stopListen() = 0;
  // The framing has closed: every stream is force-closed.
  virtual void framingClosed() = 0;
  // A received stream packet (tag 0x1000-0x1FFF) of this framing, from its receive path. The
  // framing pointer is one of its owners' (a packet framing closes when the last of those goes).
  virtual void put(std::shared_ptr<Framing> framing, std::shared_ptr<Packet> packet) = 0;
  // The framing is being destroyed.
  virtual void stop() = 0;
};

struct FramingStreamManagerCFactory {
  // Yields an empty pointer: no stream manager exists in this build of the framing.
  static std::shared_ptr<FramingStreamManager> create(const std::string& name, bool clientRole);
};

}  // namespace trelk
