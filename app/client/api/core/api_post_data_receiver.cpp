/*
 * Keeps one request's body and MIME type and hands out separately allocated copies, so the
 * caller's buffers do not depend on this object's life. Reading uses nothing up: a second
 * receivePostData copies the same members again.
 */
#include "app/client/api/core/api_post_data_receiver.h"

#include <cstdlib>
#include <cstring>
#include <utility>

namespace trelk {
namespace {

// A copy of `size` bytes and a terminating zero byte; null when out of memory.
char* copyWithTerminator(ApiPostDataReceiver::Allocator allocate, const char* bytes, size_t size) {
  // An empty text still asks for one byte, so null means a failed allocation and nothing else.
  char* copy = static_cast<char*>(allocate(size + 1));
  if (copy == nullptr) {
    return nullptr;
  }
  if (size > 0) {
    std::memcpy(copy, bytes, size);
  }
  copy[size] = '\0';
  return copy;
}

}  // namespace

ApiPostDataReceiver::ApiPostDataReceiver(std::string body, std::string mimeType, bool isPost, Allocator allocate)
    : body_(std::move(body)), mimeType_(std::move(mimeType)), isPost_(isPost), allocate_(allocate) {}

ApiPostDataReceiver::~ApiPostDataReceiver() = default;

int ApiPostDataReceiver::receivePostData(char** body, unsigned long& size, char** mimeType) {
  *body = nullptr;
  *mimeType = nullptr;
  size = 0;
  if (!isPostRequestWithData()) {
    return NO_POST_DATA;
  }
  char* bodyCopy = copyWithTerminator(allocate_, body_.data(), body_.size());
  char* mimeCopy = copyWithTerminator(allocate_, mimeType_.data(), mimeType_.size());
  if (bodyCopy == nullptr || mimeCopy == nullptr) {
    // free() ignores null, so this releases whichever copy was made when the other failed.
    std::free(bodyCopy);
    std::free(mimeCopy);
    return NO_POST_DATA;
  }
  *body = bodyCopy;
  *mimeType = mimeCopy;
  size = body_.size();
  return 0;
}

bool ApiPostDataReceiver::isPostRequest() { return isPost_; }

bool ApiPostDataReceiver::isPostRequestWithData() { return isPost_ && !body_.empty(); }

}  // namespace trelk
