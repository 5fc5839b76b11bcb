// A peer's certificate as DER bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "certificate_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A private copy, so that a read past the certificate's bytes overflows its own allocation.
  const std::vector<uint8_t> der(data, data + size);
  trelk::Certificate::Ptr cert = trelk::Certificate::createFromDER(der.data(), der.size(), trelk::Certificate::TYPE_X509);
  // Bytes that make no certificate leave a null pointer, an ordinary result here and not a
  // failure.
  if (cert) trelk::fuzz::useCertificate(*cert);
  return 0;
}
