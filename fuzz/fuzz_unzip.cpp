// Zip bundles as a device or a download delivers them, unpacked into a fresh folder.
// Properties: no crash; nothing appears outside the target folder; what is written stays within
// the byte bound; every input ends.
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <string>

#include <boost/filesystem.hpp>

#include "util/unzip/unzip.h"

namespace {

namespace fs = boost::filesystem;

const fs::path& workDir() {
  static const fs::path dir =
      fs::temp_directory_path() / ("fuzz_unzip." + std::to_string(getpid()));
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path root = workDir();
  fs::remove_all(root);
  const fs::path target = root / "target";
  fs::create_directories(target);
  const fs::path archive = root / "in.zip";
  {
    std::ofstream out(archive.string(), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  }
  (void)trelk::unzip(archive.string(), target.string());

  uint64_t written = 0;
  for (fs::recursive_directory_iterator it(root), end; it != end; ++it) {
    const fs::path& p = it->path();
    if (p == archive || p == target) continue;
    const fs::path relative = fs::relative(p, target);
    if (relative.empty() || *relative.begin() == "..") __builtin_trap();  // outside the target
    const fs::file_status status = fs::symlink_status(p);
    if (fs::is_symlink(status)) __builtin_trap();
    if (fs::is_regular_file(status)) written += fs::file_size(p);
  }
  if (written > trelk::kMaxUnzipBytes) __builtin_trap();
  fs::remove_all(root);
  return 0;
}
