#pragma once
// What belongs to one certificate list, under which id, in which folder of the store.
#include <memory>
#include <string>

#include <boost/core/noncopyable.hpp>

#include "crypto/certificate.h"

namespace trelk {

class CertificateFilter : boost::noncopyable {
 public:
  virtual ~CertificateFilter() = default;
  // Whether the certificate belongs to the list.
  virtual bool isRequiredType(std::shared_ptr<Certificate> cert) const = 0;
  // The id under which a keyed certificate is listed; lives as long as the certificate (or, for
  // the root filter, the process).
  virtual const std::string& certId(std::shared_ptr<Certificate> cert) const = 0;
  // The list's subfolder of a base location.
  virtual const char* location() const = 0;
};

// User profiles: self-signed, or carrying exactly one e-mail address; listed by user id.
class CertListUserFilter : public CertificateFilter {
 public:
  bool isRequiredType(std::shared_ptr<Certificate> cert) const override;
  const std::string& certId(std::shared_ptr<Certificate> cert) const override;
  const char* location() const override;
};

// Device certificates: a user id without "@"; listed by server-peer id.
class CertListDeviceFilter : public CertificateFilter {
 public:
  bool isRequiredType(std::shared_ptr<Certificate> cert) const override;
  const std::string& certId(std::shared_ptr<Certificate> cert) const override;
  const char* location() const override;
};

// Trusted roots: every certificate, all under the one id "trelkca".
class CertListRootFilter : public CertificateFilter {
 public:
  bool isRequiredType(std::shared_ptr<Certificate> cert) const override;
  const std::string& certId(std::shared_ptr<Certificate> cert) const override;
  const char* location() const override;
};

}  // namespace trelk
