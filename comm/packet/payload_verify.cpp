#include "comm/packet/payload_verify.h"

#include <algorithm>
#include <ostream>

#include "base/log.h"

namespace trelk {

PayloadVerify::PayloadVerify(size_t n)
    : Payload(VERIFY, 0, HEADER_LENGTH + n, n > 0 ? ENCODABLE : CREATED), bytes_(n, 0) {}

PayloadVerify::PayloadVerify(const IBuffer& body) : Payload(VERIFY, 0, HEADER_LENGTH, DECODE_ERROR) {
  if (body.free() == 0 || !body.read(bytes_, body.free())) {
    TLOG(LogMask::USER1) << "Can't verify";
    return;
  }
  setState(DECODED);
}

PayloadVerify::~PayloadVerify() = default;

bool PayloadVerify::encode(OBuffer& out) const { return encodeHeader(out); }

bool PayloadVerify::getVerification(const uint8_t*& data, size_t& length) const {
  if (bytes_.empty()) return false;
  data = bytes_.data();
  length = bytes_.size();
  return true;
}

bool PayloadVerify::insertVerification(const uint8_t* data, size_t n) {
  if (data == nullptr || n != bytes_.size() || n == 0) return false;
  std::copy(data, data + n, bytes_.begin());
  return true;
}

std::ostream& PayloadVerify::print(std::ostream& os) const {
  printHeader(os, "VERIFY");
  return os << "Size         : " << bytes_.size() << '\n'
            << BufPH(bytes_.data(), bytes_.size(), 0);
}

}  // namespace trelk
