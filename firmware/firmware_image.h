#pragma once
// What a device's info file asks of the image, and the image built from it. Pure: no sockets,
// no state; the info file and the firmware are untrusted input (the device's answer, and a bundle
// fetched over plain http).
//
// Layout A, "system.bin" (unsigned fields, byte order from the mark):
//   offset width field
//   0      2     byte-order mark: FF 00 (255 little-endian) = little-endian, else big-endian
//   14     4     largest firmware length accepted
//   26     4     first part of the start offset
//   30     4     second part of the start offset
//   34     4     image size in bytes
//   42     4     position of the check word, counted in the firmware file
//
// Layout B, "bootdata.bin":
//   0      4     byte-order test: 65536 or more read little-endian = big-endian
//   8      4     largest firmware length accepted
//   20     4     first part of the start offset
//   24     4     second part of the start offset
//   28     4     image size in bytes
//   (check word fixed: 0xA400 big-endian devices, 0x6028 little-endian ones)
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <vector>

#include "firmware/marshal.h"

// An image larger than this is refused whatever the device asks (it is built in memory).
constexpr uint32_t kMaxFirmwareImageSize = 64u * 1024 * 1024;

enum class InfoFileFault {
  kNone,
  kTooShort,          // shorter than its layout's last field
  kImageTooLarge,     // image size above kMaxFirmwareImageSize
  kStartOverflow,     // the two start parts do not add up within 32 bits
  kCheckWordOutside,  // the check word does not lie wholly inside the image
};
const char* infoFileFaultName(InfoFileFault fault);
std::ostream& operator<<(std::ostream& os, InfoFileFault fault);

struct FirmwarePlan {
  bool bigEndian = false;
  uint32_t limit = 0;  // largest firmware length the device accepts
  uint32_t start = 0;  // first firmware byte of the image
  uint32_t imageSize = 0;
  uint32_t checkPosition = 0;  // in the firmware file

  const Marshal& marshal() const;
};

// Read the info file of its layout into `plan` and check that an image can be built from it.
// False with the fault otherwise (`plan` then holds what was read, if anything).
[[nodiscard]] bool readSystemInfo(const uint8_t* data, size_t size, FirmwarePlan& plan,
                                  InfoFileFault& fault);
[[nodiscard]] bool readBootData(const uint8_t* data, size_t size, FirmwarePlan& plan,
                                InfoFileFault& fault);

enum class FirmwareFit { kFits, kTooLong, kTooShort };
// Whether a firmware of `length` bytes may go to the device: not above its limit, not shorter
// than the start offset.
FirmwareFit checkFirmwareLength(const FirmwarePlan& plan, size_t length);

// The image of a checked plan and a firmware that fits: imageSize bytes from the start offset on,
// 0xFF behind the firmware's end, and at (checkPosition - start) the negated 32-bit sum of the
// image's whole words, read in the plan's byte order.
std::vector<uint8_t> buildFirmwareImage(const FirmwarePlan& plan, const uint8_t* firmware,
                                        size_t length);
