#include "comm/packet/payload_stream.h"

#include <ostream>

#include <boost/date_time/posix_time/posix_time.hpp>

#include "base/log.h"

namespace trelk {

std::atomic<PayloadWindow::Printer> PayloadWindow::printer_{&PayloadWindow::defaultPrinter};

PayloadWindow::PayloadWindow(const uint8_t* bytes, size_t n)
    : Payload(WINDOW, 0, HEADER_LENGTH, CREATED) {
  if (n > 0 && bytes != nullptr) {
    bytes_.assign(bytes, bytes + n);
    setLength(HEADER_LENGTH + n);
    setState(ENCODABLE);
  }
}

PayloadWindow::PayloadWindow(const IBuffer& body) : Payload(WINDOW, 0, HEADER_LENGTH, DECODE_ERROR) {
  const size_t n = body.free();
  bytes_.resize(n, boost::container::default_init);
  if (n == 0 || !body.read(bytes_.data(), n)) {
    TLOG(LogMask::USER1) << "Can't read Win";
    return;
  }
  setState(DECODED);
}

PayloadWindow::~PayloadWindow() = default;

bool PayloadWindow::encode(OBuffer& out) const {
  return encodeWith(out, [this](OBuffer& o) { return o.write(bytes_.data(), bytes_.size()); });
}

bool PayloadWindow::getWindowInfo(const uint8_t*& bytes, size_t& n) const {
  if (bytes_.empty()) return false;
  bytes = bytes_.data();
  n = bytes_.size();
  return true;
}

std::ostream& PayloadWindow::print(std::ostream& os) const {
  printHeader(os, "WINDOW");
  os << "Size/data    : " << bytes_.size();
  return printer_.load()(os, bytes_.data(), bytes_.size());
}

void PayloadWindow::setPrinter(Printer printer) {
  printer_.store(printer != nullptr ? printer : &PayloadWindow::defaultPrinter);
}

std::ostream& PayloadWindow::defaultPrinter(std::ostream& os, const uint8_t* bytes, size_t n) {
  return os << '\n' << BufPH(bytes, n, 0);
}

PayloadSack::PayloadSack(std::vector<Range> pairs) : Payload(SACK, 0, HEADER_LENGTH, ENCODABLE) {
  keep(pairs.data(), pairs.size());
}

PayloadSack::PayloadSack(const Range* pairs, size_t n) : Payload(SACK, 0, HEADER_LENGTH, ENCODABLE) {
  keep(pairs, pairs != nullptr ? n : 0);
}

void PayloadSack::keep(const Range* pairs, size_t n) {
  if (n > MAX_SENT_PAIRS) n = MAX_SENT_PAIRS;
  pairs_.assign(pairs, pairs + n);
  setLength(HEADER_LENGTH + 8 * pairs_.size());
}

PayloadSack::PayloadSack(const IBuffer& body) : Payload(SACK, 0, HEADER_LENGTH, DECODE_ERROR) {
  const size_t count = body.free() / 8;
  pairs_.reserve(count);
  for (size_t i = 0; i < count; ++i) {
    Range r;
    if (!body.read(r.first) || !body.read(r.second)) {
      TLOG(LogMask::USER1) << "Can't read Sack";
      return;
    }
    pairs_.push_back(r);
  }
  setState(DECODED);
}

PayloadSack::~PayloadSack() = default;

bool PayloadSack::encode(OBuffer& out) const {
  return encodeWith(out, [this](OBuffer& o) {
    for (const Range& r : pairs_) {
      if (!o.write(r.first) || !o.write(r.second)) return false;
    }
    return true;
  });
}

std::ostream& PayloadSack::print(std::ostream& os) const {
  printHeader(os, "SACK");
  os << "Pairs= " << pairs_.size() << "\n - ";
  for (const Range& r : pairs_) os << " [" << r.first << "," << r.second << "]";
  return os << '\n';
}

bool PayloadSack::getSack(std::vector<Range>& pairs) const {
  pairs.assign(pairs_.begin(), pairs_.end());
  return true;
}

std::shared_ptr<PayloadPing> PayloadPing::createPingRequest(uint16_t first, uint16_t second) {
  using namespace boost::posix_time;
  static const ptime epoch(boost::gregorian::date(1970, 1, 1));
  const time_duration sinceEpoch = microsec_clock::universal_time() - epoch;
  // Microseconds from the clock, carried in nanoseconds.
  const uint64_t stamp = static_cast<uint64_t>(sinceEpoch.total_microseconds()) * 1000u;
  auto request = std::make_shared<PayloadPing>(first, second, stamp);
  request->pingFlags_ = 0;
  return request;
}

std::shared_ptr<PayloadPing> PayloadPing::createPingResponse(std::shared_ptr<PayloadPing> request) {
  return std::make_shared<PayloadPing>(request->first_, request->second_, request->stamp_);
}

PayloadPing::PayloadPing(uint16_t first, uint16_t second, uint64_t stamp)
    : Payload(PING, 0, FIXED_LENGTH, ENCODABLE),
      pingFlags_(FLAG_RESPONSE),
      first_(first),
      second_(second),
      stamp_(stamp) {}

PayloadPing::PayloadPing(const IBuffer& body, size_t length)
    : Payload(PING, 0, length, DECODE_ERROR) {
  if (length < FIXED_LENGTH || !body.read(second_) || !body.read(first_) || !body.read(pingFlags_) ||
      !body.read(stamp_) || !body.read(data_, length - FIXED_LENGTH)) {
    TLOG(LogMask::USER1) << "Can't read ping payload";
    return;
  }
  setState(DECODED);
}

PayloadPing::~PayloadPing() = default;

bool PayloadPing::encode(OBuffer& out) const {
  if (encodeWith(out, [this](OBuffer& o) {
        return o.write(second_) && o.write(first_) && o.write(pingFlags_) && o.write(stamp_) &&
               o.write(data_);
      })) {
    return true;
  }
  TLOG(LogMask::USER1) << "Could not encode payload";
  return false;
}

std::ostream& PayloadPing::print(std::ostream& os) const { return os; }

}  // namespace trelk
