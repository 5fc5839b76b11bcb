#pragma once
// An application that acts for one user as a peer: it holds the user's profile certificate, the
// resolver for controller host names and the trusted roots that a profile certificate must
// chain to unless it is self-signed.
#include <memory>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "crypto/certificate.h"
#include "crypto/certificate_root_store.h"
#include "framework/application.h"
#include "framework/net/controller_resolver.h"

namespace trelk {

class PeerApplication : public Application {
 public:
  // The int is not used. `callbackReceiver` may be null and is not owned; `resolver` may be
  // empty; `time` as for Application.
  PeerApplication(const std::string& name, int unused, int workers,
                  CallbackReceiver* callbackReceiver,
                  const boost::shared_ptr<ControllerResolver>& resolver,
                  std::shared_ptr<Clock> time = nullptr);
  ~PeerApplication() override;

  // Takes the profile certificate when it is self-signed (its own key signs it) or verifies
  // against the root store. Otherwise (an empty pointer included) false, the error logged, and
  // the certificate held before stays.
  [[nodiscard]] bool setCertificate(const std::shared_ptr<Certificate>& certificate);
  // The certificate taken last; empty before.
  std::shared_ptr<Certificate> getCertificate() const;

  const boost::shared_ptr<ControllerResolver>& getControllerResolver() const { return resolver_; }
  CertificateRootStore& getRootStore() { return rootStore_; }

  // Appends a blank and the name of each known controller, or " (DNS)" when none is known:
  // controllers are found by resolving the device names.
  void ctrlNames(std::string& names) const;

 private:
  const boost::shared_ptr<ControllerResolver> resolver_;
  CertificateRootStore rootStore_;
  mutable std::mutex certificateMutex_;
  std::shared_ptr<Certificate> certificate_;
};

}  // namespace trelk
