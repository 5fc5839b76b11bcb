// A device's info file read in both layouts, and the image built from an accepted plan. Checks
// that an accepted plan keeps the image within its limit and the check word inside the image,
// and that the image holds the firmware from the start offset, 0xFF behind its end, and the
// check word that makes the whole words sum to the negated word it replaced.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "firmware/firmware_image.h"

namespace {

// Images are built only while they stay small.
constexpr uint64_t kBuildUpTo = 1 << 20;

void check(const std::vector<uint8_t>& info, bool accepted, const FirmwarePlan& plan,
           InfoFileFault fault) {
  if (accepted != (fault == InfoFileFault::kNone)) __builtin_trap();
  if (!accepted) return;
  if (plan.imageSize > kMaxFirmwareImageSize) __builtin_trap();
  if (plan.checkPosition < plan.start ||
      uint64_t(plan.checkPosition) - plan.start + 4 > plan.imageSize)
    __builtin_trap();
  if (uint64_t(plan.start) + plan.imageSize > kBuildUpTo) return;
  // The firmware: the info file's bytes repeated, cut somewhere between the start and its end.
  const size_t length = plan.start + (info.empty() ? 0 : info.size() % (plan.imageSize + 1));
  std::vector<uint8_t> firmware(length);
  for (size_t i = 0; i < length; ++i) firmware[i] = info.empty() ? 0 : info[i % info.size()];
  if (checkFirmwareLength(plan, length) == FirmwareFit::kTooShort) __builtin_trap();
  const std::vector<uint8_t> image = buildFirmwareImage(plan, firmware.data(), firmware.size());
  if (image.size() != plan.imageSize) __builtin_trap();
  const uint32_t checkAt = plan.checkPosition - plan.start;
  uint32_t replaced = 0;
  std::vector<uint8_t> before(image);
  for (size_t i = 0; i < image.size(); ++i) {
    before[i] = i < length - plan.start ? firmware[plan.start + i] : 0xFF;
    if ((i < checkAt || i >= checkAt + 4) && image[i] != before[i]) __builtin_trap();
  }
  replaced = plan.marshal().readUint32(before.data(), checkAt);
  uint32_t sum = 0;
  uint32_t sumBefore = 0;
  for (uint64_t at = 0; at + 4 <= image.size(); at += 4) {
    sum += plan.marshal().readUint32(image.data(), uint32_t(at));
    sumBefore += plan.marshal().readUint32(before.data(), uint32_t(at));
  }
  // The check word is the negated sum of the words as they were.
  if (plan.marshal().readUint32(image.data(), checkAt) != 0u - sumBefore) __builtin_trap();
  // On a word boundary, the new sum is what the old check word's place contributed, negated.
  if (checkAt % 4 == 0 && sum != 0u - replaced) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // A private copy, so that a read past the file is an overflow of its own allocation.
  const std::vector<uint8_t> info(data, data + size);
  FirmwarePlan system;
  InfoFileFault fault = InfoFileFault::kNone;
  const bool systemOk = readSystemInfo(info.data(), info.size(), system, fault);
  check(info, systemOk, system, fault);
  FirmwarePlan boot;
  const bool bootOk = readBootData(info.data(), info.size(), boot, fault);
  check(info, bootOk, boot, fault);
  return 0;
}
