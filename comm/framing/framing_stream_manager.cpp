#include "comm/framing/framing_stream_manager.h"

#include "comm/streaming/framing_stream_manager_c.h"

namespace trelk {

std::shared_ptr<FramingStreamManager> FramingStreamManagerCFactory::create(const std::string& name,
                                                                           bool clientRole) {
  return FramingStreamManagerC::create(name, clientRole);
}

}  // namespace trelk
