#pragma once
// The 96-bit transaction id of a STUN message, kept as it goes on the wire.
#include <array>
#include <cstdint>
#include <iosfwd>

namespace trelk {
namespace stun {

class TransactionId {
 public:
  static constexpr size_t kSize = 12;

  // All zero; init() makes it random.
  TransactionId() : bytes_{} {}
  explicit TransactionId(const std::array<uint8_t, kSize>& bytes) : bytes_(bytes) {}

  // 12 new bytes from the crypto library's generator. Answers are matched by id alone, so the
  // id is what keeps an off-path sender from completing a request.
  void init();

  const std::array<uint8_t, kSize>& bytes() const { return bytes_; }
  std::array<uint8_t, kSize>& bytes() { return bytes_; }

  // Bytewise, unsigned, first byte most significant: the key order of a socket's pending table.
  bool operator<(const TransactionId& other) const { return bytes_ < other.bytes_; }
  bool operator==(const TransactionId& other) const { return bytes_ == other.bytes_; }
  bool operator!=(const TransactionId& other) const { return bytes_ != other.bytes_; }

 private:
  std::array<uint8_t, kSize> bytes_;
};

// "TransactionId: " and the 12 bytes as 24 hex digits.
std::ostream& operator<<(std::ostream& os, const TransactionId& id);

}  // namespace stun
}  // namespace trelk
