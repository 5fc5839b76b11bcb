#pragma once
// "Stream errors": the category of stream read and write completions. Its codes are the engine's
// hints (0 Ok, 1 closed, 2 invalid stream, 3 read or write error, 4 argument error, 5 unable to
// acknowledge, 6 acknowledging too much).
#include <string>

#include <boost/system/error_code.hpp>

#include "utrelk/src/utrelk/utrelk_stream_types.h"

namespace trelk {

class StreamCError : public boost::system::error_category {
 public:
  const char* name() const noexcept override;
  // "default stream error message " and the code for a code outside 0 to 6.
  std::string message(int code) const override;
};

// The one category object.
const boost::system::error_category& get_streamc_error_category();

boost::system::error_code make_error_code(utrelk_stream_hint hint);

// Every object file that includes this header holds the category from start-up on.
static const boost::system::error_category& streamc_error_category = get_streamc_error_category();

}  // namespace trelk
