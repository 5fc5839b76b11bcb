#pragma once
// Payloads of the reliable streams. Bodies after the 4-byte payload header, flags 0:
//
//   WINDOW 0x3D   n window bytes, carried unchanged                      length 4 + n
//   SACK   0x41   k pairs of u32 start, u32 end                          length 4 + 8k
//   PING   0x47   u16 second value, u16 first value, u8 flags (0x01 response),
//                 u64 time stamp (ns since 1970-01-01 UTC), d data bytes  length 17 + d
//
// Note the PING order: the second value travels first. Reading constructors start in
// DECODE_ERROR and take exactly the body.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <utility>
#include <vector>

#include <boost/container/small_vector.hpp>

#include "comm/packet/payload.h"

namespace trelk {

class PayloadWindow : public Payload {
 public:
  typedef std::ostream& (*Printer)(std::ostream& os, const uint8_t* bytes, size_t n);
  // The stream engine's windows (at most 28 bytes) are held without a heap allocation.
  static constexpr size_t INLINE_BYTES = 32;

  // Copies the bytes; ENCODABLE, or CREATED (and not encodable) for n == 0.
  PayloadWindow(const uint8_t* bytes, size_t n);
  // Every body byte; an empty body is DECODE_ERROR.
  explicit PayloadWindow(const IBuffer& body);
  ~PayloadWindow() override;

  [[nodiscard]] bool encode(OBuffer& out) const override;
  // False when no bytes are held.
  bool getWindowInfo(const uint8_t*& bytes, size_t& n) const override;
  std::ostream& print(std::ostream& os) const override;

  // The window bytes' printer for every WINDOW print; null restores the default. Atomic, so a
  // replacement while another thread prints is safe.
  static void setPrinter(Printer printer);
  // A line end and a hex dump of the bytes.
  static std::ostream& defaultPrinter(std::ostream& os, const uint8_t* bytes, size_t n);

 private:
  static std::atomic<Printer> printer_;
  boost::container::small_vector<uint8_t, INLINE_BYTES> bytes_;
};

class PayloadSack : public Payload {
 public:
  typedef std::pair<uint32_t, uint32_t> Range;
  static constexpr size_t MAX_SENT_PAIRS = 4;

  // Keeps the first MAX_SENT_PAIRS pairs; ENCODABLE, also with none.
  explicit PayloadSack(std::vector<Range> pairs);
  PayloadSack(const Range* pairs, size_t n);
  // body / 8 whole pairs; bytes behind the last whole pair stay unread.
  explicit PayloadSack(const IBuffer& body);
  ~PayloadSack() override;

  [[nodiscard]] bool encode(OBuffer& out) const override;
  std::ostream& print(std::ostream& os) const override;
  // Copies the pairs out; true.
  virtual bool getSack(std::vector<Range>& pairs) const;

 private:
  void keep(const Range* pairs, size_t n);

  // As many pairs as are sent, without a heap allocation; a peer's longer list goes to the heap.
  boost::container::small_vector<Range, MAX_SENT_PAIRS> pairs_;
};

class PayloadPing : public Payload {
 public:
  static constexpr uint8_t FLAG_RESPONSE = 0x01;
  static constexpr size_t FIXED_LENGTH = 17;

  // A request stamped now, read from a microsecond UTC clock.
  static std::shared_ptr<PayloadPing> createPingRequest(uint16_t first, uint16_t second);
  // The response: the request's values and stamp, flags 0x01, no data.
  static std::shared_ptr<PayloadPing> createPingResponse(std::shared_ptr<PayloadPing> request);

  // A response from its parts; ENCODABLE.
  PayloadPing(uint16_t first, uint16_t second, uint64_t stamp);
  // length is the payload's whole length from its header; its last length - 17 bytes are data.
  PayloadPing(const IBuffer& body, size_t length);
  ~PayloadPing() override;

  [[nodiscard]] bool encode(OBuffer& out) const override;
  // Writes nothing.
  std::ostream& print(std::ostream& os) const override;

  uint8_t pingFlags() const { return pingFlags_; }
  uint16_t first() const { return first_; }
  uint16_t second() const { return second_; }
  uint64_t stamp() const { return stamp_; }
  const std::vector<uint8_t>& data() const { return data_; }

 private:
  uint8_t pingFlags_ = 0;
  uint16_t first_ = 0;
  uint16_t second_ = 0;
  uint64_t stamp_ = 0;
  std::vector<uint8_t> data_;
};

}  // namespace trelk
