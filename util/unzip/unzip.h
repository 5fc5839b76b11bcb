#pragma once
// Unpacking of zip bundles (device HTML drivers, skins) into a folder.
#include <cstddef>
#include <cstdint>
#include <string>

namespace trelk {

// Bounds on what one archive may write, counted as it is written (headers may lie).
constexpr size_t kMaxUnzipMembers = 10000;
constexpr uint64_t kMaxUnzipBytes = uint64_t{256} << 20;
// Longest member name taken; a longer one fails the archive.
constexpr size_t kMaxZipMemberNameLength = 1025;

// Unpacks every member of zipFile below targetDir, in archive order: names ending in '/' become
// folders, others files (created or truncated, raw bytes, default modes; links become plain files
// holding the link text). True when all were unpacked, also for an empty archive. False at the
// first failure, the members before it left on disk; reasons go to the log only.
//
// Nothing is written outside targetDir: a name that is empty, longer than the bound, holds a NUL
// or a ".." component fails; a leading '/' stays below targetDir; no folder or file below
// targetDir is opened through a symbolic link. A member with a bad CRC fails.
//
// One unpacking runs at a time in the whole process. Throws nothing.
[[nodiscard]] bool unzip(const std::string& zipFile, const std::string& targetDir);

}  // namespace trelk
