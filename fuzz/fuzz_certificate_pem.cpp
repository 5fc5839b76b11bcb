// Certificate texts from profiles and files: PEM, and PEM with a private key, split at the
// first NUL byte of the input (the key text follows it).
#include <cstddef>
#include <cstdint>
#include <string>

#include "certificate_checks.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  const size_t nul = input.find('\0');
  if (nul == std::string::npos) {
    trelk::Certificate::Ptr cert = trelk::Certificate::createFromPemString(input);
    if (cert) trelk::fuzz::useCertificate(*cert);
    trelk::Certificate::createFromBase64(input);
    return 0;
  }
  const std::string pem = input.substr(0, nul);
  const std::string key = input.substr(nul + 1);
  trelk::Certificate::Ptr cert = trelk::Certificate::createFromPemStringWithKey(pem, key, "secret");
  if (cert) trelk::fuzz::useCertificate(*cert);
  return 0;
}
