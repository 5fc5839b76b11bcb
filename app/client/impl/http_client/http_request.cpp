#include "app/client/impl/http_client/http_request.h"

namespace trelk {

void HttpRequest::setContentType(const std::string& type) { headers["Content-Type"] = type; }

}  // namespace trelk
