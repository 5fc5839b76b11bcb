#include "app/client/impl/magic/mime_types.h"

namespace trelk {

MimeTypesImpl::MimeTypesImpl()
    : types_{{"css", "text/css"},
             {"eot", "application/vnd.ms-fontobject"},
             {"gif", "image/gif"},
             {"html", "text/html"},
             {"htm", "text/html"},
             {"jpeg", "image/jpeg"},
             {"jpg", "image/jpeg"},
             {"js", "application/javascript"},
             {"json", "application/json"},
             {"otf", "application/x-font-otf"},
             {"png", "image/png"},
             {"svg", "image/svg+xml"},
             {"ttf", "application/x-font-ttf"},
             {"txt", "text/plain"},
             {"woff", "application/font-woff"},
             {"xml", "application/xml"}} {}

bool MimeTypesImpl::getMimeType(std::string& mimeType, const std::string& extension) const {
  auto it = types_.find(extension);
  if (it == types_.end()) return false;
  mimeType = it->second;
  return true;
}

bool MimeTypesImpl::isSupported(const std::string& extension) const { return types_.count(extension) != 0; }

MimeTypes::MimeTypes() : impl_(new MimeTypesImpl()) {}

MimeTypes::~MimeTypes() = default;

}  // namespace trelk
