/*
 * Handles a bundle's files on disk: modification times, MD5 sums with their cache files, and the
 * swap of a freshly unpacked folder for an installed one. For an update, carryOver has to run
 * before replaceFolder, which removes the old folder that carryOver reads from. Both put the
 * reason of a failure in why.
 */
#include "app/client/impl/guirep/bundle_files.h"

#include <fcntl.h>
#include <stdio.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <memory>

#include <boost/filesystem.hpp>
#include <openssl/evp.h>

#include "base/log.h"
#include "util/file_utils.h"
#include "util/string_utils.h"

TRELK_LOG_REGISTER(INSTALLER)

namespace fs = boost::filesystem;

namespace trelk {

namespace {

constexpr size_t kMd5BlockSize = 1024;

struct DigestContextFree {
  void operator()(EVP_MD_CTX* context) const { EVP_MD_CTX_free(context); }
};

std::string lowerHex(const unsigned char* bytes, unsigned int size) {
  static const char kDigits[] = "0123456789abcdef";
  std::string hex;
  hex.reserve(size * 2);
  // High half first: byte 0xA7 gives "a7", and a 16-byte MD5 sum gives 32 digits.
  for (unsigned int i = 0; i < size; ++i) {
    hex += kDigits[bytes[i] >> 4];
    hex += kDigits[bytes[i] & 0x0F];
  }
  return hex;
}

}  // namespace

// 0 stands both for a missing path, which is not logged, and for a time that could not be read,
// which is.
int64_t getModificationTime(const std::string& path) {
  boost::system::error_code ec;
  if (!fs::exists(path, ec)) return 0;
  const std::time_t time = fs::last_write_time(path, ec);
  if (ec) {
    TLOG_ERROR << "Could not get last write time for " << path << ": " << ec.value() << ", " << ec.message();
    return 0;
  }
  return static_cast<int64_t>(time);
}

bool setModificationTime(const std::string& path, int64_t seconds) {
  boost::system::error_code ec;
  fs::last_write_time(path, static_cast<std::time_t>(seconds), ec);
  if (ec) {
    TLOG_ERROR << "Could not set last write time of " << path << ": " << ec.value() << ", " << ec.message();
    return false;
  }
  return true;
}

bool md5OfFile(const std::string& path, std::string& md5) {
  boost::system::error_code ec;
  // A folder opens as a stream that reads as empty.
  std::ifstream in;
  if (fs::is_regular_file(path, ec)) in.open(path, std::ios::binary);
  if (!in.is_open()) {
    TLOG_WARN << "Could not open file " << path << " for md5 sum";
    return false;
  }
  TLOG_TRACE << "Invoking openssl::md5 on file " << path << " of size " << fs::file_size(path, ec);
  std::unique_ptr<EVP_MD_CTX, DigestContextFree> context(EVP_MD_CTX_new());
  if (!context || EVP_DigestInit_ex(context.get(), EVP_md5(), nullptr) != 1) {
    TLOG_WARN << "Could not start the md5 sum of " << path;
    return false;
  }
  char block[kMd5BlockSize];
  // A short last read sets the fail state, but gcount() still tells what it got. A 2500-byte file
  // gives 1024, 1024 and 452 bytes; the next read gets none and ends the loop.
  while (in.read(block, sizeof block) || in.gcount() > 0) {
    if (EVP_DigestUpdate(context.get(), block, static_cast<size_t>(in.gcount())) != 1) {
      TLOG_WARN << "Could not compute the md5 sum of " << path;
      return false;
    }
  }
  // End of file ends the loop too, so bad() is what tells a read error from it; without this test
  // a partial sum would pass as the file's.
  if (in.bad()) {
    TLOG_WARN << "Could not read file " << path << " for md5 sum";
    return false;
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (EVP_DigestFinal_ex(context.get(), digest, &size) != 1) {
    TLOG_WARN << "Could not finish the md5 sum of " << path;
    return false;
  }
  md5 = lowerHex(digest, size);
  TLOG_TRACE << "MD5 of " << path << ": " << md5;
  return true;
}

bool readChecksumFile(const std::string& path, std::string& md5) {
  boost::system::error_code ec;
  // Having no cache file is an ordinary case: false without a log line, and md5 stays unchanged.
  if (!fs::exists(path, ec)) return false;
  std::string text;
  if (!readFile(path, text)) {
    TLOG_WARN << "Could not read checksum cache file " << path;
    return false;
  }
  md5 = strip(text, " \t\r\n");
  TLOG_TRACE << "Got checksum from file " << path << ": " << LogUtil::quoted(md5);
  return true;
}

bool writeChecksumFile(const std::string& path, const std::string& md5) {
  std::ofstream out(path, std::ios::trunc);
  out << md5;
  // Closing flushes the buffer, so a write that fails only then, as on a full disk, is still seen
  // by the test below.
  out.close();
  if (!out) {
    TLOG_WARN << "Could not write checksum file " << path << ": " << std::strerror(errno);
    return false;
  }
  return true;
}

bool makeStagingFolder(const std::string& target, std::string& staging) {
  boost::system::error_code ec;
  for (int attempt = 0; attempt < 8; ++attempt) {
    // Placed beside the target so that the later rename normally stays within one file system, as
    // rename requires.
    const fs::path candidate = fs::path(target).parent_path() /
                               fs::unique_path(fs::path(target).filename().string() + ".unpack-%%%%%%%%");
    // False without an error means the name already existed, so another is drawn; a real error
    // ends the attempts at once.
    if (fs::create_directory(candidate, ec)) {
      staging = candidate.string();
      return true;
    }
    if (ec) break;
  }
  TLOG_ERROR << "Could not make a folder to unpack into beside " << target << ": " << ec.message();
  return false;
}

bool carryOver(const std::string& from, const std::string& to, std::string& why) {
  boost::system::error_code ec;
  fs::recursive_directory_iterator it(from, ec);
  for (const fs::recursive_directory_iterator end; !ec && it != end; it.increment(ec)) {
    const fs::path target = fs::path(to) / fs::relative(it->path(), from, ec);
    if (ec) break;
    const fs::file_status status = fs::symlink_status(it->path(), ec);
    if (ec) break;
    const bool present = fs::exists(fs::symlink_status(target, ec));
    // A missing target may have left its code in ec, which must not count as a failure of this
    // entry.
    ec.clear();
    if (fs::is_directory(status)) {
      if (!present) fs::create_directory(target, ec);
      // A file of the new bundle where the old one had a folder: the folder's files stay out.
      if (!ec && !fs::is_directory(fs::symlink_status(target, ec))) it.disable_recursion_pending();
    } else if (fs::is_regular_file(status) && !present) {
      // A hard link saves copying the data and survives the removal of the old folder; the copy
      // serves where no link can be made.
      fs::create_hard_link(it->path(), target, ec);
      if (ec) fs::copy_file(it->path(), target, ec);
    }
  }
  if (ec) why = ec.message();
  return !ec;
}

bool replaceFolder(const std::string& fresh, const std::string& target, std::string& why) {
  boost::system::error_code ec;
  if (!fs::exists(target, ec)) {
    fs::rename(fresh, target, ec);
    if (ec) why = ec.message();
    return !ec;
  }
  // The exchange leaves no moment without a folder at `target`.
  if (::renameat2(AT_FDCWD, fresh.c_str(), AT_FDCWD, target.c_str(), RENAME_EXCHANGE) != 0) {
    const int error = errno;
    if (error != EINVAL && error != ENOSYS) {
      why = std::strerror(error);
      return false;
    }
    // A file system without the exchange: two renames, the old folder set aside for a moment.
    const std::string aside = fresh + ".old";
    fs::rename(target, aside, ec);
    if (!ec) {
      fs::rename(fresh, target, ec);
      if (ec) {
        boost::system::error_code ignored;
        // Puts the old folder back. The separate error code keeps in ec the reason why the new one
        // could not move in.
        fs::rename(aside, target, ignored);
      } else {
        fs::remove_all(aside, ec);
        return true;
      }
    }
    why = ec.message();
    return false;
  }
  // After the exchange, fresh names the old folder. The new one is already in place, so a failed
  // removal only warns.
  fs::remove_all(fresh, ec);
  if (ec) TLOG_WARN << "Could not remove the replaced folder " << fresh << ": " << ec.message();
  return true;
}

}  // namespace trelk
