#pragma once
// The mime types of the files the web UI serves, by file name extension (without its '.',
// compared bytewise: "PNG" and ".png" are not "png"). A fixed table, complete before the
// accessor returns it and only read afterwards: lookups take no lock.
#include <map>
#include <memory>
#include <string>

#include "util/trelk_singleton.h"

namespace trelk {

class MimeTypesImpl {
 public:
  MimeTypesImpl();
  virtual ~MimeTypesImpl() = default;
  // True with the type in `mimeType`; false, `mimeType` unchanged, for an extension not in the table.
  bool getMimeType(std::string& mimeType, const std::string& extension) const;
  bool isSupported(const std::string& extension) const;

 private:
  std::map<std::string, std::string> types_;
};

class MimeTypes : public Singleton<MimeTypes> {
 public:
  virtual ~MimeTypes();
  bool getMimeType(std::string& mimeType, const std::string& extension) const {
    return impl_->getMimeType(mimeType, extension);
  }
  bool isSupported(const std::string& extension) const { return impl_->isSupported(extension); }

 private:
  friend class Singleton<MimeTypes>;
  MimeTypes();

  std::unique_ptr<MimeTypesImpl> impl_;
};

}  // namespace trelk
