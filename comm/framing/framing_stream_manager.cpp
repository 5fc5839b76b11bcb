#include "comm/framing/framing_stream_manager.h"

namespace trelk {

std::shared_ptr<FramingStreamManager> FramingStreamManagerCFactory::create(const std::string&, bool) {
  return std::shared_ptr<FramingStreamManager>();
}

}  // namespace trelk
