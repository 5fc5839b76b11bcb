#pragma once
// Whole-file reads and writes for tests that check what landed on disk.
#include <fstream>
#include <stdexcept>
#include <string>

#include "support/run_program.h"
#include "support/temp_dir.h"
#include "util/file_utils.h"

namespace trelk {
namespace test {

// `relative` below the temporary directory, as text.
inline std::string inDir(const TempDir& dir, const std::string& relative) { return (dir / relative).string(); }

// The file's bytes; empty when it cannot be read.
inline std::string fileText(const std::string& path) {
  std::string text;
  readFile(path, text);
  return text;
}

// Writes text to the file at path (created or replaced) and returns the path; throws when the
// file cannot be written, so a test never goes on with a file that is not there.
inline std::string writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  out.close();
  if (!out) throw std::runtime_error("test file could not be written: " + path);
  return path;
}

// The digest md5sum prints for the file (32 lowercase hexadecimal digits).
inline std::string md5sum(const std::string& path) {
  std::string out;
  if (runProgram({"md5sum", path}, "", out) != 0) return "md5sum failed";
  return out.substr(0, out.find(' '));
}

}  // namespace test
}  // namespace trelk
