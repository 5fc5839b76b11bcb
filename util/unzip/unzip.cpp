#include "util/unzip/unzip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <vector>

#include <minizip/unzip.h>

#include <boost/filesystem.hpp>

#include "base/log.h"
#include "util/string_utils.h"

TRELK_LOG_REGISTER(INSTALLER)

namespace trelk {

namespace {

constexpr size_t kCopyChunk = 16384;
constexpr mode_t kFolderMode = 0777;  // narrowed by the process's umask
constexpr mode_t kFileMode = 0666;

// Only one unpacking in the process at a time.
std::mutex g_unzipMutex;

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  ~Descriptor() { reset(); }
  Descriptor(const Descriptor&) = delete;
  Descriptor& operator=(const Descriptor&) = delete;
  Descriptor(Descriptor&& other) noexcept : fd_(other.release()) {}
  Descriptor& operator=(Descriptor&& other) noexcept {
    reset(other.release());
    return *this;
  }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes the descriptor; false with errno set when the close reported an error.
  bool close() { return ::close(release()) == 0; }
  void reset(int fd = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = fd;
  }

 private:
  int fd_;
};

class Archive {
 public:
  explicit Archive(unzFile file) : file_(file) {}
  ~Archive() {
    if (file_ != nullptr) unzClose(file_);
  }
  Archive(const Archive&) = delete;
  Archive& operator=(const Archive&) = delete;
  unzFile get() const { return file_; }

 private:
  unzFile file_;
};

// A member name as a log line shows it: cut when long, control bytes escaped, so that a name
// cannot split the line or forge another.
std::string shown(const std::string& name) { return escapeControlBytes(LogUtil::quoted(name)); }

// The path in double quotes, each '"' and '&' in it preceded by '&', control bytes escaped.
std::string quotedPath(const std::string& path) {
  std::string out = "\"";
  for (char c : path) {
    if (c == '"' || c == '&') out += '&';
    out += c;
  }
  return escapeControlBytes(out + "\"");
}

std::string errnoText(int error) { return std::to_string(error) + " - " + std::strerror(error); }

std::vector<std::string> componentsOf(const std::string& name) {
  std::vector<std::string> parts;
  std::string::size_type start = 0;
  while (start <= name.size()) {
    std::string::size_type end = name.find('/', start);
    if (end == std::string::npos) end = name.size();
    parts.push_back(name.substr(start, end - start));
    start = end + 1;
  }
  return parts;
}

// The name as stored; false for one that could leave the target folder or cannot be a path.
bool acceptableName(const std::string& name) {
  if (name.empty() || name.size() > kMaxZipMemberNameLength) return false;
  if (name.find('\0') != std::string::npos) return false;
  for (const std::string& part : componentsOf(name)) {
    if (part == "..") return false;
  }
  return true;
}

// The target folder, made with its parents when missing: the caller's own path.
Descriptor openTarget(const std::string& targetDir) {
  Descriptor fd(::open(targetDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd.get() < 0 && errno == ENOENT) {
    boost::system::error_code ec;
    boost::filesystem::create_directories(targetDir, ec);
    fd.reset(::open(targetDir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  }
  return fd;
}

// Opens the folder `parts` names below the target, making each missing one; a link, a file or
// any other entry in the way fails it (never followed). -1 with `error` (an errno value) and
// `failure` set on failure.
Descriptor openFolderBelow(const std::string& targetDir, const std::vector<std::string>& parts,
                           std::string& failure, int& error) {
  Descriptor current = openTarget(targetDir);
  if (current.get() < 0) {
    error = errno;
    failure = "Could not open directory " + quotedPath(targetDir) + ": " + errnoText(error);
    return current;
  }
  std::string reached = targetDir;
  for (const std::string& part : parts) {
    if (part.empty() || part == ".") continue;
    reached += "/" + part;
    const int flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    Descriptor next(::openat(current.get(), part.c_str(), flags));
    if (next.get() < 0 && errno == ENOENT) {
      if (::mkdirat(current.get(), part.c_str(), kFolderMode) != 0 && errno != EEXIST) {
        error = errno;
        failure = "Could not create directory " + quotedPath(reached) + ": " + errnoText(error);
        return Descriptor();
      }
      next.reset(::openat(current.get(), part.c_str(), flags));
    }
    if (next.get() < 0) {
      // ELOOP: a symbolic link stands where a folder belongs.
      error = errno;
      failure = "Could not open directory " + quotedPath(reached) + ": " + errnoText(error);
      return Descriptor();
    }
    current = std::move(next);
  }
  return current;
}

bool writeAll(int fd, const char* data, size_t size) {
  while (size > 0) {
    const ssize_t n = ::write(fd, data, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// The current member's name, cut at a NUL and at the buffer; false when its header is unreadable.
bool currentName(unzFile zip, unz_file_info* info, std::string& name) {
  char buffer[kMaxZipMemberNameLength + 1];
  unz_file_info local;
  if (info == nullptr) info = &local;
  if (unzGetCurrentFileInfo(zip, info, buffer, sizeof buffer, nullptr, 0, nullptr, 0) != UNZ_OK)
    return false;
  // minizip writes no terminator when the name fills the buffer.
  const size_t stored = info->size_filename < sizeof buffer ? info->size_filename : sizeof buffer;
  name.assign(buffer, stored);
  return true;
}

// One archive's walk; each step logs its own failure.
class Unpacker {
 public:
  Unpacker(unzFile zip, const std::string& targetDir) : zip_(zip), targetDir_(targetDir) {}

  bool member() {
    unz_file_info info;
    std::string name;
    if (!currentName(zip_, &info, name)) {
      TLOG_ERROR << "Could not access archive member info, is archive corrupt?";
      return false;
    }
    if (info.size_filename > kMaxZipMemberNameLength || !acceptableName(name)) {
      TLOG_ERROR << "Refusing zip member name '" << shown(std::string(name.c_str()))
                 << "' (" << info.size_filename << " bytes)";
      return false;
    }
    const std::string path = targetDir_ + "/" + name;
    std::vector<std::string> parts = componentsOf(name);
    if (name.back() == '/') {
      std::string failure;
      int error = 0;
      if (openFolderBelow(targetDir_, parts, failure, error).get() < 0) {
        TLOG_WARN << failure;
        return false;
      }
      return true;
    }
    const std::string leaf = parts.back();
    parts.pop_back();
    return file(name, path, parts, leaf);
  }

 private:
  bool file(const std::string& name, const std::string& path,
            const std::vector<std::string>& folders, const std::string& leaf) {
    std::string failure;
    int folderError = 0;
    Descriptor folder = openFolderBelow(targetDir_, folders, failure, folderError);
    if (folder.get() < 0) TLOG_WARN << failure;  // the output's open below fails with it

    if (unzOpenCurrentFile(zip_) != UNZ_OK) {
      TLOG_ERROR << "Could not open zip file member " << shown(name);
      return false;
    }
    Descriptor out;
    int openError = folderError;
    if (folder.get() >= 0) {
      out.reset(::openat(folder.get(), leaf.c_str(),
                         O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kFileMode));
      openError = errno;
    }
    if (out.get() < 0) {
      TLOG_ERROR << "Failure when opening output file for zip member " << quotedPath(path) << ": "
                 << errnoText(openError);
      unzCloseCurrentFile(zip_);
      return false;
    }
    if (!copy(name, path, out)) {
      unzCloseCurrentFile(zip_);
      return false;
    }
    if (unzCloseCurrentFile(zip_) != UNZ_OK) {
      TLOG_ERROR << "CRC mismatch in zip member " << shown(name);
      return false;
    }
    TLOG(LogMask::VERB1) << "Extracted file " << escapeControlBytes(path);
    return true;
  }

  // The member's data into `out`, which it closes.
  bool copy(const std::string& name, const std::string& path, Descriptor& out) {
    std::vector<char> chunk(kCopyChunk);
    for (;;) {
      const int n = unzReadCurrentFile(zip_, chunk.data(), static_cast<unsigned>(chunk.size()));
      if (n < 0) {
        TLOG_ERROR << "An error occurred when reading file " << shown(name)
                   << " from zip archive";
        return false;
      }
      if (n == 0) break;
      if (static_cast<uint64_t>(n) > kMaxUnzipBytes - written_) {
        TLOG_ERROR << "Zip archive unpacks to more than " << kMaxUnzipBytes << " bytes, stopped at "
                   << quotedPath(path);
        return false;
      }
      if (!writeAll(out.get(), chunk.data(), static_cast<size_t>(n))) {
        out.reset();
        TLOG_ERROR << "Failure when extracting zip member " << quotedPath(path);
        return false;
      }
      written_ += static_cast<uint64_t>(n);
    }
    if (!out.close()) {
      TLOG_ERROR << "Failure when extracting zip member " << quotedPath(path);
      return false;
    }
    return true;
  }

  unzFile zip_;
  const std::string& targetDir_;
  uint64_t written_ = 0;
};

// An archive of no members is its end record alone, which minizip does not find at offset 0.
bool isEmptyArchive(const std::string& zipFile) {
  constexpr size_t kEndRecord = 22;
  FILE* in = std::fopen(zipFile.c_str(), "rb");
  if (in == nullptr) return false;
  std::vector<char> buffer(kEndRecord + 0xFFFF + 1);
  const size_t n = std::fread(buffer.data(), 1, buffer.size(), in);
  std::fclose(in);
  if (n < kEndRecord || std::memcmp(buffer.data(), "PK\x05\x06", 4) != 0) return false;
  const auto u8 = [&](size_t at) {
    return static_cast<unsigned>(static_cast<unsigned char>(buffer[at]));
  };
  // Disk numbers, entry counts, directory size and offset all zero; then the comment's length.
  for (size_t at = 4; at < 20; ++at) {
    if (u8(at) != 0) return false;
  }
  return n == kEndRecord + (u8(20) | u8(21) << 8);
}

bool unpackLocked(const std::string& zipFile, const std::string& targetDir) {
  FILE* probe = std::fopen(zipFile.c_str(), "rb");
  if (probe == nullptr) {
    TLOG_ERROR << "Could not open zip file " << zipFile << ": " << std::strerror(errno);
    return false;
  }
  TLOG_TRACE << "Successfully tested that zip could be opened: " << zipFile;
  std::fclose(probe);

  zlib_filefunc_def functions;
  fill_fopen_filefunc(&functions);
  Archive archive(unzOpen2(zipFile.c_str(), &functions));
  if (archive.get() == nullptr) {
    if (isEmptyArchive(zipFile)) return true;
    TLOG_ERROR << "Could not open zip file " << zipFile;
    return false;
  }
  unz_global_info global;
  if (unzGetGlobalInfo(archive.get(), &global) != UNZ_OK) {
    TLOG_ERROR << "Could not unpack zip file " << zipFile << ", invalid data";
    return false;
  }
  Unpacker unpacker(archive.get(), targetDir);
  for (uLong i = 0; i < global.number_entry; ++i) {
    bool ok = false;
    if (i >= kMaxUnzipMembers) {
      TLOG_ERROR << "Zip archive " << zipFile << " holds more than " << kMaxUnzipMembers
                 << " members";
    } else {
      ok = unpacker.member();
    }
    if (!ok) {
      std::string name;
      if (!currentName(archive.get(), nullptr, name)) {
        TLOG_ERROR << "Unzip failure: Could not extract file name info when trying to create "
                      "detailed error";
      } else {
        TLOG_ERROR << "Unzip failure: Could not extract file '"
                   << shown(std::string(name.c_str())) << "'";
      }
      return false;
    }
    if (i + 1 < global.number_entry && unzGoToNextFile(archive.get()) != UNZ_OK) {
      TLOG_ERROR << "Unzip failure: Could not proceed to next file";
      return false;
    }
  }
  return true;
}

}  // namespace

bool unzip(const std::string& zipFile, const std::string& targetDir) {
  try {
    TLOG_TRACE << "Trying to unpack " << zipFile << " into " << targetDir;
    std::lock_guard<std::mutex> lock(g_unzipMutex);
    TLOG(LogMask::VERB1) << "..continuing";
    return unpackLocked(zipFile, targetDir);
  } catch (const std::exception& e) {
    // Only an allocation can throw here.
    TLOG_ERROR << "Unzip of " << zipFile << " failed: " << e.what();
    return false;
  }
}

}  // namespace trelk
