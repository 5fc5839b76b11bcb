#pragma once
// JSON forms checked by an independent reader: the text JsonCpp writes is parsed by python3's
// json module and written back with sorted keys, so a test compares types as well as values
// ("25" is not 25, "true" is not true).
#include <array>
#include <cstdio>
#include <fstream>
#include <string>

#include <json/writer.h>

#include "support/temp_dir.h"

namespace trelk {
namespace test {

// json.dumps(json.loads(text), sort_keys=True), or "<python3 failed>".
inline std::string pythonJson(const Json::Value& value) {
  TempDir dir;
  const std::string path = (dir / "value.json").string();
  {
    std::ofstream out(path);
    out << Json::writeString(Json::StreamWriterBuilder(), value);
  }
  const std::string command =
      "python3 -c 'import json,sys; print(json.dumps(json.load(open(sys.argv[1])), sort_keys=True))' " + path;
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return "<python3 failed>";
  std::string text;
  std::array<char, 256> chunk;
  size_t n = 0;
  while ((n = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) text.append(chunk.data(), n);
  if (pclose(pipe) != 0) return "<python3 failed>";
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

}  // namespace test
}  // namespace trelk
