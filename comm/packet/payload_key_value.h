#pragma once
// Text keys with text values: the body of BASESTATION_AUTH (0x4F), the authentication data for
// the basestation in the connect request. Body after the 4-byte payload header (flags 0), to the
// end of the payload:
//
//   u16 key length K, K key bytes, u16 value length V, V value bytes, further entries ...
//
// Entries are ordered by key (byte-wise), equal keys in the order they were inserted.
#include <cstddef>
#include <iosfwd>
#include <map>
#include <string>

#include "comm/packet/payload.h"

namespace trelk {

class PayloadKeyValue : public Payload {
 public:
  typedef std::multimap<std::string, std::string> entries_t;

  // A copy of the entries; length 4 plus 4 + key + value bytes per entry; ENCODABLE.
  PayloadKeyValue(type_t type, const entries_t& entries);
  // Reads entries while bytes remain; an entry cut short ends reading, and the entries before
  // it stay. Always DECODED; the cut entry's bytes are left unread.
  PayloadKeyValue(type_t type, const IBuffer& body);
  ~PayloadKeyValue() override;

  [[nodiscard]] bool encode(OBuffer& out) const override;
  // Nothing at all: the entries are authentication data and stay out of the packet log.
  std::ostream& print(std::ostream& os) const override;

  const entries_t& entries() const { return entries_; }

 private:
  entries_t entries_;
};

class PayloadBasestationAuth : public PayloadKeyValue {
 public:
  using PayloadKeyValue::PayloadKeyValue;
  ~PayloadBasestationAuth() override;
};

}  // namespace trelk
