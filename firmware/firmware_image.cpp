#include "firmware/firmware_image.h"

#include <algorithm>
#include <ostream>

namespace {

const LittleEndianMarshal kLittle;
const BigEndianMarshal kBig;

// Layout A.
constexpr uint32_t kSysMark = 0;
constexpr uint32_t kSysLimit = 14;
constexpr uint32_t kSysStartA = 26;
constexpr uint32_t kSysStartB = 30;
constexpr uint32_t kSysImageSize = 34;
constexpr uint32_t kSysCheckPosition = 42;
constexpr size_t kSysMinSize = kSysCheckPosition + 4;
constexpr uint16_t kLittleEndianMark = 0xFF;

// Layout B.
constexpr uint32_t kBootOrder = 0;
constexpr uint32_t kBootLimit = 8;
constexpr uint32_t kBootStartA = 20;
constexpr uint32_t kBootStartB = 24;
constexpr uint32_t kBootImageSize = 28;
constexpr size_t kBootMinSize = kBootImageSize + 4;
constexpr uint32_t kBootBigEndianFrom = 65536;
constexpr uint32_t kBootCheckBig = 0xA400;
constexpr uint32_t kBootCheckLittle = 0x6028;

bool addStart(uint32_t a, uint32_t b, uint32_t& start) {
  const uint64_t sum = uint64_t(a) + b;
  if (sum > UINT32_MAX) return false;
  start = static_cast<uint32_t>(sum);
  return true;
}

// The checks both layouts share once their fields are read.
bool checkPlan(const FirmwarePlan& plan, InfoFileFault& fault) {
  if (plan.imageSize > kMaxFirmwareImageSize) {
    fault = InfoFileFault::kImageTooLarge;
    return false;
  }
  if (plan.checkPosition < plan.start ||
      uint64_t(plan.checkPosition - plan.start) + 4 > plan.imageSize) {
    fault = InfoFileFault::kCheckWordOutside;
    return false;
  }
  fault = InfoFileFault::kNone;
  return true;
}

}  // namespace

const char* infoFileFaultName(InfoFileFault fault) {
  switch (fault) {
    case InfoFileFault::kNone:
      return "none";
    case InfoFileFault::kTooShort:
      return "too short";
    case InfoFileFault::kImageTooLarge:
      return "image too large";
    case InfoFileFault::kStartOverflow:
      return "start offset overflows";
    case InfoFileFault::kCheckWordOutside:
      return "check word outside the image";
  }
  return "unknown";
}

std::ostream& operator<<(std::ostream& os, InfoFileFault fault) {
  return os << infoFileFaultName(fault);
}

const Marshal& FirmwarePlan::marshal() const {
  return bigEndian ? static_cast<const Marshal&>(kBig) : static_cast<const Marshal&>(kLittle);
}

bool readSystemInfo(const uint8_t* data, size_t size, FirmwarePlan& plan, InfoFileFault& fault) {
  if (size < kSysMinSize) {
    fault = InfoFileFault::kTooShort;
    return false;
  }
  plan.bigEndian = kLittle.readUint16(data, kSysMark) != kLittleEndianMark;
  const Marshal& m = plan.marshal();
  plan.limit = m.readUint32(data, kSysLimit);
  plan.imageSize = m.readUint32(data, kSysImageSize);
  plan.checkPosition = m.readUint32(data, kSysCheckPosition);
  if (!addStart(m.readUint32(data, kSysStartA), m.readUint32(data, kSysStartB), plan.start)) {
    fault = InfoFileFault::kStartOverflow;
    return false;
  }
  return checkPlan(plan, fault);
}

bool readBootData(const uint8_t* data, size_t size, FirmwarePlan& plan, InfoFileFault& fault) {
  if (size < kBootMinSize) {
    fault = InfoFileFault::kTooShort;
    return false;
  }
  plan.bigEndian = kLittle.readUint32(data, kBootOrder) >= kBootBigEndianFrom;
  plan.checkPosition = plan.bigEndian ? kBootCheckBig : kBootCheckLittle;
  const Marshal& m = plan.marshal();
  plan.limit = m.readUint32(data, kBootLimit);
  plan.imageSize = m.readUint32(data, kBootImageSize);
  if (!addStart(m.readUint32(data, kBootStartA), m.readUint32(data, kBootStartB), plan.start)) {
    fault = InfoFileFault::kStartOverflow;
    return false;
  }
  return checkPlan(plan, fault);
}

FirmwareFit checkFirmwareLength(const FirmwarePlan& plan, size_t length) {
  if (length > plan.limit) return FirmwareFit::kTooLong;
  if (length < plan.start) return FirmwareFit::kTooShort;
  return FirmwareFit::kFits;
}

std::vector<uint8_t> buildFirmwareImage(const FirmwarePlan& plan, const uint8_t* firmware,
                                        size_t length) {
  std::vector<uint8_t> image(plan.imageSize, 0xFF);
  const size_t n = std::min<size_t>(length - plan.start, plan.imageSize);
  std::copy(firmware + plan.start, firmware + plan.start + n, image.begin());
  const Marshal& m = plan.marshal();
  uint32_t sum = 0;
  for (uint32_t offset = 0; uint64_t(offset) + 4 <= plan.imageSize; offset += 4)
    sum += m.readUint32(image.data(), offset);
  m.writeUint32(image.data(), plan.checkPosition - plan.start, 0u - sum);
  return image;
}
