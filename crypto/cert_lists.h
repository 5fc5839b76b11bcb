#pragma once
// The three certificate lists of a store: user profiles, device certificates and trusted roots,
// each a file cache over its folder with its own filter. Each scans on construction; the caller
// keeps the store alive while the list is used.
#include "crypto/cert_file_cache.h"

namespace trelk {

class CertListUser : public CertFileCache {
 public:
  CertListUser(CertificateStore& store, bool requireKey);
};

class CertListDevice : public CertFileCache {
 public:
  explicit CertListDevice(CertificateStore& store);
};

class CertListRoot : public CertFileCache {
 public:
  explicit CertListRoot(CertificateStore& store);
};

}  // namespace trelk
