#pragma once
// The ordered payload list of one packet or one CRYPTO payload, with the lookups that see
// through one level of CRYPTO payloads.
#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <iosfwd>
#include <memory>

#include "comm/packet/payload.h"

namespace trelk {

class Payloads {
 public:
  // Room for the payloads of nearly every packet without a heap allocation.
  static constexpr size_t INLINE_PAYLOADS = 8;
  typedef boost::container::small_vector<std::shared_ptr<Payload>, INLINE_PAYLOADS> list_t;

  // Every payload is encodable (true for an empty list).
  bool isEncodable() const;
  // Every payload is valid; warns about the first one that is not.
  bool isValid() const;
  // The sum of the payloads' lengths.
  size_t length() const;
  // Each payload in order; false at the first failure, with the cursor where that payload began
  // (moving back over the whole chain is the caller's task).
  [[nodiscard]] bool encode(OBuffer& out) const;
  // Prepares a received chain for sending on: DECODED, DECODE_ENCRYPTED and
  // DECODE_UNKNOWN_OPTIONAL payloads become ENCODABLE; false at the first payload in another
  // state (those before it stay changed).
  bool forward();

  void push_back(std::shared_ptr<Payload> payload) { list_.push_back(std::move(payload)); }
  // Removes the first entry holding that very object; false when absent.
  bool removePayload(const std::shared_ptr<Payload>& payload);

  // The last payload when it is a VERIFY payload, else empty.
  std::shared_ptr<Payload> getVerify() const;
  // getVerify() without taking a reference.
  bool endsWithVerify() const { return !list_.empty() && list_.back()->type() == Payload::VERIFY; }

  // The index-th payload of a type, counting the payloads inside CRYPTO payloads in their place.
  // container gets the CRYPTO payload that holds the match, or is emptied for a top-level one.
  // Without a match: empty, and *count (when given) the number of matches there are.
  std::shared_ptr<Payload> getPayload(Payload::type_t type, int index,
                                      std::shared_ptr<Payload>& container, int* count) const;

  // The first payload of the type, inside CRYPTO payloads too, decides: it as a T, or empty when
  // it is of another class.
  template <typename T>
  std::shared_ptr<T> getPayloadTyped(Payload::type_t type) const {
    for (const std::shared_ptr<Payload>& p : list_) {
      if (p->type() == type) return std::dynamic_pointer_cast<T>(p);
      if (p->type() == Payload::CRYPTO) {
        int count = 0;
        if (std::shared_ptr<Payload> inner = p->getPayload(type, 0, &count)) {
          return std::dynamic_pointer_cast<T>(inner);
        }
      }
    }
    return nullptr;
  }

  size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  const std::shared_ptr<Payload>& operator[](size_t i) const { return list_[i]; }
  list_t::const_iterator begin() const { return list_.begin(); }
  list_t::const_iterator end() const { return list_.end(); }
  const std::shared_ptr<Payload>& back() const { return list_.back(); }

 private:
  list_t list_;
};

// Each payload's print in order, nothing between them.
std::ostream& operator<<(std::ostream& os, const Payloads& payloads);

}  // namespace trelk
