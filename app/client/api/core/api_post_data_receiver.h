#pragma once
// The request handler's POST data source: holds the body and MIME type of one request.
#include <cstddef>
#include <cstdlib>
#include <string>

#include "app/client/api/core/post_data_receiver.h"

namespace trelk {

class ApiPostDataReceiver : public PostDataReceiverInterface {
 public:
  // The receive status for a request without post data, and for a copy that could not be made.
  static constexpr int NO_POST_DATA = 7;

  // Allocates the copies handed out; they are released with free(), so it must hand out memory
  // that free() takes (malloc itself, or a wrapper of it).
  using Allocator = void* (*)(size_t);

  // `body` is binary: it may hold NUL bytes.
  ApiPostDataReceiver(std::string body, std::string mimeType, bool isPost, Allocator allocate = &std::malloc);
  ~ApiPostDataReceiver() override;

  // NO_POST_DATA for a GET and for a POST without a body; otherwise 0 with malloc() copies of
  // the body (one zero byte past `size`, not counted, so a reader taking it as text stops inside
  // the allocation) and of the MIME text. When either copy cannot be allocated, neither is
  // handed out: NO_POST_DATA, null pointers, size 0.
  int receivePostData(char** body, unsigned long& size, char** mimeType) override;
  bool isPostRequest() override;
  bool isPostRequestWithData() override;

 private:
  const std::string body_;
  const std::string mimeType_;
  const bool isPost_;
  const Allocator allocate_;
};

}  // namespace trelk
