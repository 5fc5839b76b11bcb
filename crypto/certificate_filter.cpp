/*
 * Decides for the user, device and root lists which certificates belong, under which id they are
 * listed and in which folder they lie, from what Certificate's own getters report.
 */
#include "crypto/certificate_filter.h"

namespace trelk {

bool CertListUserFilter::isRequiredType(std::shared_ptr<Certificate> cert) const { return cert->isClient(); }
const std::string& CertListUserFilter::certId(std::shared_ptr<Certificate> cert) const { return cert->getUserId(); }
const char* CertListUserFilter::location() const { return "users"; }

// An empty user id passes too, since it holds no "@".
bool CertListDeviceFilter::isRequiredType(std::shared_ptr<Certificate> cert) const {
  return cert->getUserId().find('@') == std::string::npos;
}
const std::string& CertListDeviceFilter::certId(std::shared_ptr<Certificate> cert) const {
  return cert->getServerPeerId();
}
const char* CertListDeviceFilter::location() const { return "devices"; }

bool CertListRootFilter::isRequiredType(std::shared_ptr<Certificate>) const { return true; }
const std::string& CertListRootFilter::certId(std::shared_ptr<Certificate>) const {
  // Static because the caller receives a reference that must outlive the call.
  static const std::string id("trelkca");
  return id;
}
const char* CertListRootFilter::location() const { return "roots"; }

}  // namespace trelk
