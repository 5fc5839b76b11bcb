#pragma once
// VERIFY 0x37: the keyed-hash proof that closes a handshake packet. Body: the n verification
// bytes; length 4 + n; flags 0. Always the last payload of its packet: encoding writes only the
// 4-byte header, and the packet appends the bytes once they are computed.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <vector>

#include "comm/packet/payload.h"

namespace trelk {

class PayloadVerify : public Payload {
 public:
  // Reserves n zero bytes; ENCODABLE, or CREATED for n = 0.
  explicit PayloadVerify(size_t n);
  // Takes every body byte; an empty body is DECODE_ERROR.
  explicit PayloadVerify(const IBuffer& body);
  ~PayloadVerify() override;

  // The header only.
  [[nodiscard]] bool encode(OBuffer& out) const override;
  // False when no bytes are held.
  bool getVerification(const uint8_t*& data, size_t& length) const override;
  // Copies the bytes only when n equals the reserved count.
  bool insertVerification(const uint8_t* data, size_t n) override;
  std::ostream& print(std::ostream& os) const override;

 private:
  std::vector<uint8_t> bytes_;
};

}  // namespace trelk
