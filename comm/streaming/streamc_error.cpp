#include "comm/streaming/streamc_error.h"

namespace trelk {

namespace {
const char* const kMessages[] = {
    "Ok",
    "Stream Closed",
    "Invalid Stream",
    "Read or write error",
    "Argument Error",
    "Unable to acknowledge data",
    "Acknowledging too much data",
};
constexpr int kMessageCount = static_cast<int>(sizeof kMessages / sizeof kMessages[0]);
}  // namespace

const char* StreamCError::name() const noexcept { return "Stream errors"; }

std::string StreamCError::message(int code) const {
  if (code >= 0 && code < kMessageCount) return kMessages[code];
  return "default stream error message " + std::to_string(code);
}

const boost::system::error_category& get_streamc_error_category() {
  static const StreamCError category;
  return category;
}

boost::system::error_code make_error_code(utrelk_stream_hint hint) {
  return boost::system::error_code(static_cast<int>(hint), get_streamc_error_category());
}

}  // namespace trelk
