#include "util/rotating_file.h"

#include <cstring>

#include <boost/filesystem/operations.hpp>

namespace trelk {

namespace fs = boost::filesystem;

RotatingFile::RotatingFile(fs::path path, int maxSize, int maxCount)
    : maxSize_(maxSize), maxCount_(maxCount < 2 ? 2 : maxCount), path_(std::move(path)) {}

RotatingFile::~RotatingFile() {
  if (stream_.is_open()) stream_.close();
}

bool RotatingFile::shouldRotate() {
  // A failed stream reports -1 and so never rotates.
  long long position = stream_ ? static_cast<long long>(stream_.tellp()) : -1;
  return position > static_cast<long long>(maxSize_);
}

fs::ofstream& RotatingFile::getOfStream() {
  if (shouldRotate()) rotate();
  if (!stream_.is_open()) open();
  return stream_;
}

bool RotatingFile::rotate() {
  if (stream_.is_open()) {
    stream_.close();
  } else {
    stream_.setstate(std::ios::failbit);
  }
  for (int i = maxCount_; i >= 2; --i) {
    boost::system::error_code ec;
    fs::path from = filePath(i - 2);
    if (fs::exists(from, ec)) fs::rename(from, filePath(i - 1), ec);  // a failed rename is ignored
  }
  return true;
}

void RotatingFile::open() {
  if (stream_.is_open()) {
    stream_.setstate(std::ios::failbit);
    return;
  }
  stream_.clear();
  stream_.open(path_, std::ios::out | std::ios::app);
}

fs::path RotatingFile::filePath(int i) const {
  if (i == 0) return path_;
  return fs::path(path_.string() + "." + std::to_string(i));
}

void RotatingFile::removeFileRotations() {
  if (stream_.is_open()) stream_.close();
  for (int i = 0; i < maxCount_; ++i) {
    fs::path p = filePath(i);
    boost::system::error_code ec;
    fs::file_status st = fs::symlink_status(p, ec);
    if (!fs::exists(st)) continue;
    fs::remove(p);
  }
}

int RotatingFile::countFiles() const {
  int n = 0;
  for (int i = 0; i < maxCount_; ++i) {
    boost::system::error_code ec;
    if (fs::exists(fs::symlink_status(filePath(i), ec))) ++n;
  }
  return n;
}

namespace {

bool isReservedDeviceName(const std::string& name) {
  std::string stem = name.substr(0, name.find('.'));
  if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
  return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) && stem[3] >= '1' &&
         stem[3] <= '9';
}

}  // namespace

std::string encodeFilename(const std::string& name) {
  static const char kHex[] = "0123456789ABCDEF";
  static const char kForbidden[] = "/\\:\"<>|?*";
  std::string out;
  out.reserve(name.size());
  const bool reserved = isReservedDeviceName(name);
  for (size_t i = 0; i < name.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(name[i]);
    bool encode = c < 32 || c >= 128 || c == '%' || (c != 0 && std::strchr(kForbidden, c) != nullptr);
    if (i + 1 == name.size() && (c == ' ' || c == '.')) encode = true;
    if (i == 0 && reserved) encode = true;
    if (encode) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

std::string encodeFilenamePart(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return encodeFilename(path);
  return path.substr(0, slash + 1) + encodeFilename(path.substr(slash + 1));
}

}  // namespace trelk
