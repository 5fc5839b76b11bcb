#pragma once
// What every certificate read from outside input goes through after it loaded.
#include <sstream>

#include <openssl/objects.h>

#include "crypto/certificate.h"

namespace trelk {
namespace fuzz {

inline void useCertificate(const Certificate& cert) {
  cert.getEmail();
  cert.getNID(NID_organizationName);
  cert.isSelfSigned();
  cert.verifySelfSigned();
  cert.verifyKey();
  cert.isClient();
  cert.publicKey();
  cert.fingerprint();
  std::ostringstream shown;
  shown << cert;
  // The stored DER reads back to an equal certificate.
  const std::vector<uint8_t>& der = cert.getDER();
  Certificate::Ptr again = Certificate::createFromDER(der.data(), der.size(), Certificate::TYPE_X509);
  if (!again || !again->DERcompare(cert)) __builtin_trap();
}

}  // namespace fuzz
}  // namespace trelk
