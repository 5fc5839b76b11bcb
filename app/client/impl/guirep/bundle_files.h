#pragma once
// File helpers of the bundle installer: modification times, and the MD5 of a bundle zip with its
// checksum record (the 32 lowercase hexadecimal digits, no line end). None of them throws.
#include <cstdint>
#include <string>

namespace trelk {

// Last write time of the file in seconds since the epoch; 0 when it does not exist or its time
// cannot be read (the second logged).
[[nodiscard]] int64_t getModificationTime(const std::string& path);
// Sets the file's last write time; false (logged) when that fails.
[[nodiscard]] bool setModificationTime(const std::string& path, int64_t seconds);

// The MD5 of the file's bytes as 32 lowercase hexadecimal digits; false (`md5` untouched) when
// the file cannot be opened or read.
[[nodiscard]] bool md5OfFile(const std::string& path, std::string& md5);
// The record's text without the blanks, tabs, CRs and LFs around it; false when the file is
// missing or cannot be read.
[[nodiscard]] bool readChecksumFile(const std::string& path, std::string& md5);
// Writes the digits alone, replacing the file; false (logged) when that fails.
[[nodiscard]] bool writeChecksumFile(const std::string& path, const std::string& md5);

}  // namespace trelk
