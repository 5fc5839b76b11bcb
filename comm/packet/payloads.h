#pragma once
// The ordered payload list of one packet or one CRYPTO payload, with the lookups that see
// through one level of CRYPTO payloads.
#include <boost/container/small_vector.hpp>
#include <cstddef>
#include <iosfwd>
#include <memory>

#include "comm/packet/payload.h"

namespace trelk {

// Told when the summed length of a list it owns changes after the fact: a payload in it changed
// its length through a caller's pointer.
class PayloadsOwner {
 public:
  virtual void payloadLengthChanged() = 0;

 protected:
  ~PayloadsOwner() = default;
};

// The list keeps the sum of its payloads' lengths. A payload held by this list alone links back
// to it and reports a change of its length; while the list holds a payload that another list
// holds too, the sum is computed on every call instead.
class Payloads {
 public:
  // Room for the payloads of nearly every packet without a heap allocation.
  static constexpr size_t INLINE_PAYLOADS = 8;
  typedef boost::container::small_vector<std::shared_ptr<Payload>, INLINE_PAYLOADS> list_t;

  Payloads() = default;
  // owner (not owned, outliving the list) hears of length changes.
  explicit Payloads(PayloadsOwner* owner) : owner_(owner) {}
  // A copy holds the same payloads, without the owner.
  Payloads(const Payloads& other);
  Payloads& operator=(const Payloads& other);
  ~Payloads();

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

  void push_back(std::shared_ptr<Payload> payload);
  void clear();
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
  friend class Payload;  // setLength reports here
  void lengthChanged();
  void take(Payload& payload);
  void release(Payload& payload);
  void releaseAll();

  list_t list_;
  PayloadsOwner* owner_ = nullptr;
  mutable size_t length_ = 0;
  mutable bool lengthKnown_ = true;
  // Members that another list holds too: while any, length() sums.
  size_t elsewhere_ = 0;
};

// Each payload's print in order, nothing between them.
std::ostream& operator<<(std::ostream& os, const Payloads& payloads);

}  // namespace trelk
