// Covers firmware/marshal.cpp and firmware/firmware_image.cpp: both byte orders, both info-file
// layouts, hostile info files, and images equal to the python3 reference.
#include <gtest/gtest.h>

#include "firmware/firmware_image.h"
#include "firmware/marshal.h"
#include "firmware_rig.h"
#include "support/temp_dir.h"

namespace trelk {
namespace test {
namespace {

TEST(MarshalTest, BothOrdersWriteAndReadTheirBytes) {
  uint8_t b[8] = {};
  LittleEndianMarshal little;
  BigEndianMarshal big;
  little.writeUint32(b, 1, 0x11223344);
  EXPECT_EQ(std::vector<uint8_t>(b, b + 6), (std::vector<uint8_t>{0, 0x44, 0x33, 0x22, 0x11, 0}));
  EXPECT_EQ(little.readUint32(b, 1), 0x11223344u);
  EXPECT_EQ(big.readUint32(b, 1), 0x44332211u);
  big.writeUint16(b, 6, 0xA1B2);
  EXPECT_EQ(b[6], 0xA1);
  EXPECT_EQ(b[7], 0xB2);
  EXPECT_EQ(little.readUint16(b, 6), 0xB2A1);
  little.writeUint16(b, 0, 0x00FF);
  EXPECT_EQ(b[0], 0xFF);
  EXPECT_EQ(b[1], 0x00);
}

TEST(InfoFileTest, SystemInfoFieldsInBothOrders) {
  for (bool little : {true, false}) {
    SystemInfo info;
    info.little = little;
    info.limit = 0x00012345;
    info.startA = 0x100;
    info.startB = 0x20;
    info.imageSize = 0x800;
    info.checkPosition = 0x130;
    const auto bytes = info.bytes();
    FirmwarePlan plan;
    InfoFileFault fault = InfoFileFault::kTooShort;
    ASSERT_TRUE(readSystemInfo(bytes.data(), bytes.size(), plan, fault)) << little;
    EXPECT_EQ(fault, InfoFileFault::kNone);
    EXPECT_EQ(plan.bigEndian, !little);
    EXPECT_EQ(plan.limit, 0x00012345u);
    EXPECT_EQ(plan.start, 0x120u);
    EXPECT_EQ(plan.imageSize, 0x800u);
    EXPECT_EQ(plan.checkPosition, 0x130u);
  }
}

TEST(InfoFileTest, BootDataOrderDecidesTheCheckWord) {
  for (bool big : {true, false}) {
    BootData boot;
    boot.big = big;
    boot.limit = 0x20000;
    boot.startA = 0x6000;
    boot.startB = 0;
    boot.imageSize = 0x5000;
    const auto bytes = boot.bytes();
    FirmwarePlan plan;
    InfoFileFault fault;
    ASSERT_TRUE(readBootData(bytes.data(), bytes.size(), plan, fault)) << big << " " << fault;
    EXPECT_EQ(plan.bigEndian, big);
    EXPECT_EQ(plan.checkPosition, big ? 0xA400u : 0x6028u);
    EXPECT_EQ(plan.limit, 0x20000u);
    EXPECT_EQ(plan.start, 0x6000u);
    EXPECT_EQ(plan.imageSize, 0x5000u);
  }
}

TEST(InfoFileTest, HostileInfoFilesAreRefusedWithTheirFault) {
  struct Case {
    const char* what;
    SystemInfo info;
    InfoFileFault fault;
  };
  auto info = [](uint32_t startA, uint32_t startB, uint32_t size, uint32_t check,
                 size_t fileSize = 46) {
    SystemInfo i;
    i.startA = startA;
    i.startB = startB;
    i.imageSize = size;
    i.checkPosition = check;
    i.fileSize = fileSize;
    return i;
  };
  const Case cases[] = {
      {"10 bytes", info(0, 0, 16, 0, 10), InfoFileFault::kTooShort},
      {"45 bytes", info(0, 0, 16, 0, 45), InfoFileFault::kTooShort},
      {"size 0xFFFFFFF0", info(0, 0, 0xFFFFFFF0, 0), InfoFileFault::kImageTooLarge},
      {"one byte above the limit", info(0, 0, kMaxFirmwareImageSize + 1, 0),
       InfoFileFault::kImageTooLarge},
      {"position before start", info(0x100, 0, 0x100, 0xFC), InfoFileFault::kCheckWordOutside},
      {"position at size - 2", info(0x100, 0, 0x100, 0x1FE), InfoFileFault::kCheckWordOutside},
      {"position at size", info(0, 0, 0x100, 0x100), InfoFileFault::kCheckWordOutside},
      {"wrapping start parts", info(0xFFFFFF00, 0x200, 0x100, 0x100),
       InfoFileFault::kStartOverflow},
      {"image smaller than a word", info(0, 0, 3, 0), InfoFileFault::kCheckWordOutside},
  };
  for (const auto& c : cases) {
    const auto bytes = c.info.bytes();
    FirmwarePlan plan;
    InfoFileFault fault = InfoFileFault::kNone;
    EXPECT_FALSE(readSystemInfo(bytes.data(), bytes.size(), plan, fault)) << c.what;
    EXPECT_EQ(fault, c.fault) << c.what;
  }
  // The last word of the image and an image of exactly the limit are fine.
  for (const auto& ok : {info(0x100, 0, 0x100, 0x1FC), info(0, 0, kMaxFirmwareImageSize, 0)}) {
    const auto bytes = ok.bytes();
    FirmwarePlan plan;
    InfoFileFault fault;
    EXPECT_TRUE(readSystemInfo(bytes.data(), bytes.size(), plan, fault)) << fault;
  }
  // Layout B: shorter than its last field; a little-endian device's fixed check word outside.
  BootData boot;
  boot.fileSize = 31;
  auto bytes = boot.bytes();
  FirmwarePlan plan;
  InfoFileFault fault;
  EXPECT_FALSE(readBootData(bytes.data(), bytes.size(), plan, fault));
  EXPECT_EQ(fault, InfoFileFault::kTooShort);
  boot = BootData();
  boot.big = false;
  boot.imageSize = 0x6028 + 2;
  bytes = boot.bytes();
  EXPECT_FALSE(readBootData(bytes.data(), bytes.size(), plan, fault));
  EXPECT_EQ(fault, InfoFileFault::kCheckWordOutside);
}

TEST(FirmwareFitTest, LimitIsInclusiveAndStartIsTheFloor) {
  FirmwarePlan plan;
  plan.limit = 1000;
  plan.start = 100;
  EXPECT_EQ(checkFirmwareLength(plan, 1000), FirmwareFit::kFits);
  EXPECT_EQ(checkFirmwareLength(plan, 1001), FirmwareFit::kTooLong);
  EXPECT_EQ(checkFirmwareLength(plan, 100), FirmwareFit::kFits);
  EXPECT_EQ(checkFirmwareLength(plan, 99), FirmwareFit::kTooShort);
}

// Images against the python3 reference: cut at the image size, padded with 0xFF, both orders,
// an image size that is no multiple of 4, and the check word at either end.
TEST(FirmwareImageTest, ImagesEqualTheReference) {
  TempDir dir;
  struct Case {
    const char* what;
    bool little;
    uint32_t start, size, check;
    size_t firmwareLength;
  };
  const Case cases[] = {
      {"cut, little-endian", true, 0x40, 0x200, 0x80, 0x400},
      {"padded, big-endian", false, 0x40, 0x400, 0x44, 0x100},
      {"size not a multiple of 4", true, 8, 0x103, 0x8, 0x90},
      {"check word last", false, 0, 0x100, 0xFC, 0x100},
      {"firmware ends at the start", true, 0x10, 0x20, 0x10, 0x10},
  };
  for (const auto& c : cases) {
    SystemInfo info;
    info.little = c.little;
    info.startA = c.start / 2;
    info.startB = c.start - c.start / 2;
    info.imageSize = c.size;
    info.checkPosition = c.check;
    const auto bytes = info.bytes();
    const auto firmware = firmwareBytes(c.firmwareLength);
    FirmwarePlan plan;
    InfoFileFault fault;
    ASSERT_TRUE(readSystemInfo(bytes.data(), bytes.size(), plan, fault)) << c.what << " " << fault;
    ASSERT_EQ(checkFirmwareLength(plan, firmware.size()), FirmwareFit::kFits) << c.what;
    const auto image = buildFirmwareImage(plan, firmware.data(), firmware.size());
    EXPECT_EQ(bytesText(image), referenceImage(dir, bytes, "system", firmware)) << c.what;
  }
}

}  // namespace
}  // namespace test
}  // namespace trelk
