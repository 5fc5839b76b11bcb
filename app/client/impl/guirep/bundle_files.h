#pragma once
// File helpers of the bundle installer: modification times, and the MD5 of a bundle zip with its
// checksum record (the 32 lowercase hexadecimal digits, no line end), and the swap of an unpacked
// folder into place. None of them throws.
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

// A new, empty folder beside `target` (same parent, so a rename can move it into place), named
// after it; false (logged) when it cannot be made.
[[nodiscard]] bool makeStagingFolder(const std::string& target, std::string& staging);
// Hard-links (copies where a link cannot be made) into `to` every file below `from` that has no
// entry of that path in `to`, making the folders on the way; links and other special files are
// left out. `from` is not changed. False, with the reason in `why`, when one could not be made.
[[nodiscard]] bool carryOver(const std::string& from, const std::string& to, std::string& why);
// Puts the folder `fresh` in the place of `target` in one rename, so that a reader sees either
// the old folder or the new one, never a mix; the old one is removed. False, with the reason in
// `why`, when the swap failed: both folders are then as they were.
[[nodiscard]] bool replaceFolder(const std::string& fresh, const std::string& target, std::string& why);

}  // namespace trelk
