#pragma once
// The index of one certificate list on disk ("users", "devices" or "roots" below each base
// location of a certificate store), and the operations that read, rename, remove and create the
// files of its entries. Files of one entry: name + ".crt" (certificate), name + ".key" (private
// key) and, while a request waits for its certificate, name + ".tpk" (pending key).
// Short-lived and used by one thread: the constructor scans, nothing else changes the entries
// but removeCert.
#include <cstddef>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/filesystem/path.hpp>
#include <boost/shared_ptr.hpp>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include "crypto/certificate.h"

namespace trelk {

class CertificateFilter;
class CertificateStore;

// The file name of an entry: fileName when given, else id with every "@" written "_at_"; either
// encoded so that it stays one file name.
std::string toFileName(const std::string& fileName, const std::string& id);

class CertFileCache {
 public:
  enum result_t : int {
    OK = 0,
    FAILED = 1,
    ALREADY_EXISTS = 2,
    INVALID_ID = 3,
    ID_NOT_FOUND = 4,
    CERT_FILE_MISSING = 5,
    KEY_FILE_MISSING = 6,
    KEY_RENAME_FAILED = 7,
    KEY_REMOVE_FAILED = 8,
    KEYS_NOT_SUPPORTED = 9,
    PENDING_KEY_RENAME_FAILED = 10,
    PENDING_KEY_REMOVE_FAILED = 11,
    EMPTY_PASSWORD = 12,
    NO_SUBJECT = 13,
  };

  // Flags of createSelfSignedKeyPair and createCsr.
  static constexpr int FLAG_OVERWRITE = 1;
  static constexpr int FLAG_KEY_NOT_PENDING = 4;  // createCsr: the key goes to ".key" at once

  // Keeps a reference to store (the caller keeps it alive) and scans every base location.
  CertFileCache(CertificateStore& store, boost::shared_ptr<CertificateFilter> filter, bool requireKey);
  CertFileCache(const CertFileCache&) = delete;
  CertFileCache& operator=(const CertFileCache&) = delete;

  // The entry's certificate (with its key when the list requires keys) from the first base
  // location that holds a usable one. Empty on failure; error is then a trelk::Event code
  // (1000100-1000104). On success error keeps the code of an earlier location that failed.
  // quiet silences the certificate parser only.
  std::shared_ptr<Certificate> getCertificate(const std::string& id, const std::string& password, int& error,
                                              bool quiet) const;
  // getCertificate of the entry named after id alone, with an empty password.
  std::shared_ptr<Certificate> getCertificateOnly(const std::string& id, int& error, bool quiet) const;
  // The ids in byte order; their number.
  size_t listIds(std::vector<std::string>& out) const;

  // Below the store's root only. Deletes the entry's files and the entry.
  [[nodiscard]] result_t removeCert(const std::string& id);
  // Renames the files named from to to (".crt", then ".key" and ".tpk" when there); the ".crt"
  // is renamed back when the ".key" cannot follow (7). The entries are not changed.
  [[nodiscard]] result_t renameCert(const std::string& from, const std::string& to);
  // from + fromExt to to + toExt in the list's folder below the root; an existing target is
  // replaced. With onlyIfExists a missing source is a success. A name holding a '/' is refused
  // (false), so that nothing moves out of the folder.
  [[nodiscard]] bool renameFile(const std::string& from, const char* fromExt, const std::string& to, const char* toExt,
                  bool onlyIfExists) const;
  // The paths of name's files below the root; keyPath is "" for a list without keys. A name
  // holding a '/' names no file of the list.
  [[nodiscard]] result_t getFileInfo(const std::string& name, std::string& keyPath, std::string& certPath) const;

  // A self-signed profile: a new 1024-bit key in name + ".key" (encrypted with password, owner
  // only) and its certificate for commonName in name + ".crt". Refuses an existing ".key" (2)
  // unless flags has FLAG_OVERWRITE. Removes what it wrote when it fails.
  [[nodiscard]] result_t createSelfSignedKeyPair(const std::string& fileName, const std::string& commonName,
                                   const std::string& password, int flags);
  // A signing request for the e-mail address id into csrPem; its new key waits in name + ".tpk"
  // (or name + ".key" with FLAG_KEY_NOT_PENDING). Needs a list with keys (9).
  [[nodiscard]] result_t createCsr(const std::string& fileName, const std::string& id, const std::string& password, int flags,
                     std::string& csrPem);
  // Removes the pending key of an abandoned request (11 when there is none).
  [[nodiscard]] result_t cleanupCsr(const std::string& fileName, const std::string& id);
  // Writes the signed certificate (PEM text) as name + ".crt" and, in a list with keys, turns
  // the pending key into name + ".key"; without a pending key the ".crt" is removed again (10).
  [[nodiscard]] result_t saveCert(const std::string& fileName, const std::string& certificate, bool overwrite);

  // key as encrypted PKCS#8 PEM (PBES2: PBKDF2 with HMAC-SHA1, 2048 iterations, 8-byte salt;
  // DES-EDE3-CBC). The file is created readable by its owner only.
  [[nodiscard]] static result_t writePrivateKey(const boost::filesystem::path& path, const std::string& password, EVP_PKEY* key);
  [[nodiscard]] static result_t writeCert(const boost::filesystem::path& path, X509* cert);

 private:
  // What the scan found for one id: the file name without extension and the certificate's
  // extension as found on disk (any letter case).
  struct Entry {
    std::string name;
    std::string certExt;
  };

  void load();
  size_t loadFromDir(const std::string& dir, size_t& found);
  void addFileToCache(const std::string& id, const std::string& name, const std::string& certExt,
                      const char* dir);
  // The list's folder below the store's root.
  boost::filesystem::path rootListDir() const;

  CertificateStore& store_;
  boost::shared_ptr<CertificateFilter> filter_;
  bool requireKey_;
  std::map<std::string, Entry> entries_;
};

}  // namespace trelk
