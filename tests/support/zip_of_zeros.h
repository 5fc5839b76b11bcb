#pragma once
// A zip bomb for the unpacking tests: one member of `mebibytes` MiB of zeros, deflated at the
// fastest level to about 5 KiB per MiB (a third of the time of the default level), written by
// python's zipfile. Header-only.
#include <string>

#include "support/run_program.h"

namespace trelk {
namespace test {

// The exit status of the python that wrote `path` (0: written).
inline int writeZipOfZeros(const std::string& path, int mebibytes) {
  const std::string script =
      "import sys, zipfile\n"
      "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED, compresslevel=1) as f:\n"
      "    with f.open('zeros', 'w', force_zip64=True) as out:\n"
      "        block = bytes(1 << 20)\n"
      "        for _ in range(int(sys.argv[2])):\n"
      "            out.write(block)\n";
  return runProgram({"python3", "-c", script, path, std::to_string(mebibytes)}, 120000);
}

}  // namespace test
}  // namespace trelk
