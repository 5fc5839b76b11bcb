#include "util/micro_info.h"

#include <ostream>

namespace trelk {

namespace {
const char* printName(uint8_t key) {
  switch (key) {
    case MicroInfo::VERSION: return "VERSION";
    case MicroInfo::URL: return "URL";
    case MicroInfo::ATTACH_PORT: return "ATTACH_PORT";
    case MicroInfo::LOCAL_CONNECTION: return "LOCAL_CONNECTION";
    case MicroInfo::FP: return "FP";
    case MicroInfo::LOCAL_CONNECTION_PSK: return "LOCAL_CONNECTION_PSK";
    default: return nullptr;
  }
}
}  // namespace

bool MicroInfo::getInfo(uint8_t key, std::string& value) const {
  const auto it = find(key);
  if (it == end()) return false;
  value = it->second;
  return true;
}

std::ostream& MicroInfo::print(std::ostream& out) const {
  for (const auto& entry : *this) {
    if (const char* name = printName(entry.first)) {
      out << ",micro" << name << ':' << entry.second;
    } else {
      out << ',' << std::to_string(entry.first) << ':' << entry.second;
    }
  }
  return out;
}

}  // namespace trelk
