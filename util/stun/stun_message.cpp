#include "util/stun/stun_message.h"

#include "util/buffer.h"

namespace trelk {
namespace stun {

StunMessage::StunMessage() : cookie(kMagicCookie), type(0) { transactionId.init(); }

std::vector<uint8_t> StunMessage::encode() const {
  // A value beyond the 16-bit length field has no wire form and is left out.
  size_t length = 0;
  for (const StunAttribute& a : attributes) {
    if (a.value.size() <= kMaxValueSize) length += 4 + paddedSize(a.value.size());
  }
  OBufferOwner out(kHeaderSize + length);
  out.iWrite(type);
  out.iWrite(static_cast<uint16_t>(length));
  out.iWrite(cookie);
  (void)out.write(transactionId.bytes().data(), TransactionId::kSize);  // sized for it
  for (const StunAttribute& a : attributes) {
    if (a.value.size() <= kMaxValueSize) (void)a.encode(out);  // sized for it
  }
  return out.toVector();
}

bool StunMessage::decode(const uint8_t* data, size_t size) {
  IBuffer in(data, size);
  uint16_t length = 0;
  (void)in.read(type);
  (void)in.read(length);  // not used: the attributes run until the bytes end
  (void)in.read(cookie);
  if (!in.read(transactionId.bytes().data(), TransactionId::kSize)) {
    // A cut header has no attributes; reading on would take id bytes for one.
    return true;
  }
  StunAttribute attribute;
  while (attribute.decode(in)) {
    attributes.push_back(std::move(attribute));
    attribute = StunAttribute();
    while (in.used() % 4 != 0 && in.free() > 0) in.iSkip(1);
  }
  return true;
}

boost::optional<StunAttribute> StunMessage::findAttribute(uint16_t t) const {
  for (const StunAttribute& a : attributes) {
    if (a.type == t) return a;
  }
  return boost::none;
}

StunMessage StunMessageBindingRequest::create(bool changePort, bool changeIp) {
  StunMessage message;
  message.type = kBindingRequest;
  message.attributes.push_back(StunAttributeChangeRequest::create(changePort, changeIp));
  return message;
}

}  // namespace stun
}  // namespace trelk
