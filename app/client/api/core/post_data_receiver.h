#pragma once
// The POST data source of one web UI request. The slot order is fixed: callers built against an
// older engine call these operations through the virtual table.

class PostDataReceiverInterface {
 public:
  virtual ~PostDataReceiverInterface() {}

  // 0 with newly allocated copies of the body (`size` bytes) and of the zero-terminated MIME
  // text, which the caller releases with free(); any other value (7: the request carries no post
  // data) leaves null pointers and size 0.
  virtual int receivePostData(char** body, unsigned long& size, char** mimeType) = 0;
  // The browser request is a POST.
  virtual bool isPostRequest() = 0;
  // The request is a POST that carries a non-empty body; only then is the body read.
  virtual bool isPostRequestWithData() = 0;
};
