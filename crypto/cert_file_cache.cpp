#include "crypto/cert_file_cache.h"

#include <boost/algorithm/string/replace.hpp>
#include <boost/filesystem/operations.hpp>

#include "base/log.h"
#include "crypto/cert_file_paths.h"
#include "crypto/certificate_filter.h"
#include "crypto/certificate_store.h"
#include "util/rotating_file.h"
#include "util/trelk_events.h"

TRELK_LOG_REGISTER(CRYPTO)

namespace fs = boost::filesystem;

namespace trelk {
namespace {

// Names that callers pass straight (renaming, file info) must stay inside the list's folder.
bool isPlainName(const std::string& name) { return name.find_first_of(std::string("/\0", 2)) == std::string::npos; }

}  // namespace

std::string toFileName(const std::string& fileName, const std::string& id) {
  if (!fileName.empty()) return encodeFilename(fileName);
  return encodeFilename(boost::algorithm::replace_all_copy(id, "@", "_at_"));
}

CertFileCache::CertFileCache(CertificateStore& store, boost::shared_ptr<CertificateFilter> filter, bool requireKey)
    : store_(store), filter_(std::move(filter)), requireKey_(requireKey) {
  load();
}

fs::path CertFileCache::rootListDir() const { return fs::path(store_.getRoot()) / filter_->location(); }

void CertFileCache::load() {
  TLOG_TRACE << "Looking for all certificates...";
  std::vector<std::string> bases;
  store_.getBaseLocations(bases);
  size_t total = 0;
  for (const std::string& base : bases) {
    const fs::path dir = fs::path(base) / filter_->location();
    if (!entryExists(dir)) {
      TLOG_TRACE << "Cert store directory " << dir << " does not exist (we look at other locations!)";
      continue;
    }
    size_t found = 0;
    const size_t added = loadFromDir(dir.string(), found);
    if (found > added) {
      TLOG_WARN << found - added << " certificate(s) without matching key (file) found in " << dir;
    }
    if (added != 0) {
      TLOG_INFO << "Successfully found " << added << " certificate(s) in " << dir;
    }
    total += added;
  }
  if (total != 0) return;
  if (requireKey_) {
    TLOG_WARN << "Did not find any certificates with matching key in one of the dirs " << joinedLocations(bases);
  } else {
    TLOG_INFO << "Did not find any certificates in one of the dirs " << joinedLocations(bases);
  }
}

size_t CertFileCache::loadFromDir(const std::string& dir, size_t& found) {
  TLOG_TRACE << "Scanning dir " << dir << " for certificates...";
  found = 0;
  size_t added = 0;
  // A folder that fails while being read simply ends the scan of it.
  (void)forEachCertFile(dir, [&](const fs::path& path) {
    Certificate::Ptr cert = Certificate::createFromFile(path.string(), false);
    if (!cert) {
      TLOG_WARN << "Loading certificate from " << path << " failed";
      return;
    }
    if (!filter_->isRequiredType(cert)) {
      TLOG_WARN << "The certificate in " << path << " is not the required type";
      return;
    }
    ++found;
    const std::string name = path.stem().string();
    const std::string certExt = path.extension().string();
    if (!requireKey_) {
      addFileToCache(name, name, certExt, dir.c_str());
      ++added;
      return;
    }
    const fs::path keyPath = fs::path(path).replace_extension(".key");
    if (!entryExists(keyPath)) {
      TLOG_DEBUG << "Certificate without private key. File missing: " << keyPath;
      return;
    }
    addFileToCache(filter_->certId(cert), name, certExt, dir.c_str());
    ++added;
  });
  return added;
}

void CertFileCache::addFileToCache(const std::string& id, const std::string& name, const std::string& certExt,
                                   const char* dir) {
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    entries_.emplace(id, Entry{name, certExt});
    TLOG_TRACE << "Added certficate " << id << " => " << name;
    return;
  }
  TLOG_WARN << "Replacing certificate (" << id << "). File '" << it->second.name << "' replaced with '" << name
            << "' from '" << dir << "'";
  it->second = Entry{name, certExt};
}

std::shared_ptr<Certificate> CertFileCache::getCertificate(const std::string& id, const std::string& password,
                                                           int& error, bool quiet) const {
  auto it = entries_.find(id);
  if (it == entries_.end()) {
    error = Event::CERT_ID_NOT_FOUND;
    return nullptr;
  }
  std::vector<std::string> bases;
  store_.getBaseLocations(bases);
  if (bases.empty()) {
    error = Event::CERT_FILE_NOT_FOUND;
    return nullptr;
  }
  error = 0;
  for (const std::string& base : bases) {
    // The certificate's extension as the scan found it, so that "X.CRT" is read as listed.
    const fs::path certPath = fs::path(base) / filter_->location() / (it->second.name + it->second.certExt);
    if (!entryExists(certPath)) continue;
    if (requireKey_) {
      const fs::path keyPath = fs::path(certPath).replace_extension(".key");
      if (!entryExists(keyPath)) {
        TLOG_WARN << "Error reading certificate. Key missing: " << keyPath;
        error = Event::CERT_KEY_FILE_MISSING;
        continue;
      }
      Certificate::Ptr cert = Certificate::createFromFileWithKey(certPath.string(), keyPath.string(), password, quiet);
      if (!cert) {
        TLOG_WARN << "Error reading certificate. Key invalid: " << keyPath;
        error = Event::CERT_INVALID_PSW;
        continue;
      }
      return cert;
    }
    Certificate::Ptr cert = Certificate::createFromFile(certPath.string(), quiet);
    if (!cert) {
      TLOG_WARN << "Error reading certificate in '" << certPath << "'";
      error = Event::CERT_FILE_INVALID;
      continue;
    }
    return cert;
  }
  if (error == 0) error = Event::CERT_FILE_NOT_FOUND;
  return nullptr;
}

std::shared_ptr<Certificate> CertFileCache::getCertificateOnly(const std::string& id, int& error, bool quiet) const {
  return getCertificate(toFileName(std::string(), id), std::string(), error, quiet);
}

size_t CertFileCache::listIds(std::vector<std::string>& out) const {
  out.clear();
  for (const auto& entry : entries_) out.push_back(entry.first);
  return out.size();
}

CertFileCache::result_t CertFileCache::removeCert(const std::string& id) {
  auto it = entries_.find(id);
  if (it == entries_.end()) return ID_NOT_FOUND;
  const fs::path dir = rootListDir();
  const fs::path certPath = dir / (it->second.name + it->second.certExt);
  boost::system::error_code ec;
  if (!fs::remove(certPath, ec)) {
    TLOG_WARN << "Error " << errorCodeText(ec) << " removing cert (" << id << ") from cert store: " << certPath;
    return FAILED;
  }
  const fs::path keyPath = dir / (it->second.name + ".key");
  if (entryExists(keyPath) && !fs::remove(keyPath, ec)) {
    TLOG_WARN << "Error " << errorCodeText(ec) << " removing key file (" << id << ") from cert store: " << keyPath;
    return KEY_REMOVE_FAILED;
  }
  const fs::path pendingPath = dir / (it->second.name + ".tpk");
  if (entryExists(pendingPath) && !fs::remove(pendingPath, ec)) {
    TLOG_WARN << "Error " << errorCodeText(ec) << " removing temp key file (" << id
              << ") from cert store: " << pendingPath;
  }
  TLOG_INFO << "Certificate (" << id << ") has been removed from store: " << certPath;
  entries_.erase(it);
  return OK;
}

bool CertFileCache::renameFile(const std::string& from, const char* fromExt, const std::string& to,
                               const char* toExt, bool onlyIfExists) const {
  const fs::path dir = rootListDir();
  const fs::path source = dir / (from + fromExt);
  boost::system::error_code ec;
  if (!isPlainName(from) || !isPlainName(to)) {
    ec = boost::system::errc::make_error_code(boost::system::errc::invalid_argument);
  } else if (onlyIfExists && !entryExists(source)) {
    return true;
  } else {
    fs::rename(source, dir / (to + toExt), ec);
  }
  if (ec) {
    TLOG_ERROR << "An error occurred when renaming " << source << " to " << to << toExt << ": " << errorCodeText(ec);
    return false;
  }
  return true;
}

CertFileCache::result_t CertFileCache::renameCert(const std::string& from, const std::string& to) {
  if (!renameFile(from, ".crt", to, ".crt", false)) return FAILED;
  if (renameFile(from, ".key", to, ".key", true)) {
    (void)renameFile(from, ".tpk", to, ".tpk", true);
    TLOG_INFO << "Certificate in file (" << from << ") has been renamed in file store to: " << to;
    return OK;
  }
  // The ".crt" goes back so that the profile stays whole under its old name.
  (void)renameFile(to, ".crt", from, ".crt", false);
  return KEY_RENAME_FAILED;
}

CertFileCache::result_t CertFileCache::getFileInfo(const std::string& name, std::string& keyPath,
                                                   std::string& certPath) const {
  if (!isPlainName(name)) return requireKey_ ? KEY_FILE_MISSING : CERT_FILE_MISSING;
  const fs::path dir = rootListDir();
  if (requireKey_) {
    const fs::path key = dir / (name + ".key");
    if (!entryExists(key)) return KEY_FILE_MISSING;
    keyPath = key.string();
  } else {
    keyPath.clear();
  }
  const fs::path cert = dir / (name + ".crt");
  if (!entryExists(cert)) return CERT_FILE_MISSING;
  certPath = cert.string();
  return OK;
}

}  // namespace trelk
