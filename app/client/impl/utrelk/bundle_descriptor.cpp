#include "app/client/impl/utrelk/bundle_descriptor.h"

namespace trelk {

namespace {

bool isBundleNameByte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_' || c == '.';
}

}  // namespace

bool isSafeBundleName(const std::string& name) {
  if (name.empty() || name == "." || name == "..") return false;
  for (char c : name) {
    if (!isBundleNameByte(c)) return false;
  }
  return true;
}

BundleDescriptor::~BundleDescriptor() = default;

}  // namespace trelk
