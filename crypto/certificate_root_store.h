#pragma once
// The trusted root certificates of one application, and verification against them.
#include <memory>
#include <mutex>
#include <vector>

#include "crypto/certificate.h"
#include "util/object_tracker.h"

namespace trelk {

class CertificateRootStore {
 public:
  CertificateRootStore();
  CertificateRootStore(const CertificateRootStore&) = delete;
  CertificateRootStore& operator=(const CertificateRootStore&) = delete;

  // Appends a loaded (non-empty) certificate; the same root may be listed more than once.
  // Always true.
  bool insert(std::shared_ptr<Certificate>& cert);
  // Replaces the whole list. Always true.
  bool replaceAll(std::vector<std::shared_ptr<Certificate>> certs);
  // A copy of the list, in insertion order.
  std::vector<std::shared_ptr<Certificate>> getAllCerts();

  // True when cert chains to one of the roots with the library's default checks (signatures,
  // validity against the current time, CA constraints). No untrusted certificates are given, so
  // an intermediate CA counts only when it is itself listed. Verifications run one at a time;
  // the list cannot change during one. An empty pointer is false.
  [[nodiscard]] bool verify(const std::shared_ptr<Certificate>& cert);

 private:
  std::vector<std::shared_ptr<Certificate>> roots_;
  std::mutex mutex_;
  ObjectTracker tracker_;
};

}  // namespace trelk
