#include "comm/packet/peer_capability.h"

#include <algorithm>
#include <cstdlib>
#include <ostream>

#include "base/log.h"

TRELK_LOG_REGISTER(PROTOCOL)

namespace trelk {
namespace {

constexpr unsigned BIT_COUNT = 32;

uint32_t bitOf(unsigned c) { return uint32_t{1} << (c % BIT_COUNT); }

const char* const TEXTS[] = {" Dir", " Fb",  " -Cr", " UD",  " Udp", " Tag",
                             " FrC", " Prx", " Asy", " FbU", " ClU", " Fp"};
constexpr unsigned TEXT_COUNT = sizeof TEXTS / sizeof TEXTS[0];

struct Split {
  PeerCapability::p2pEncryption_t first;
  PeerCapability::p2pEncryption_t second;
  int result;
  int resultInGroup;
};

// Indexed by the combined code 1 to 8; code 3 and more never reach the group column.
constexpr Split SPLITS[] = {
    {0, 0, 0, 0}, {0, 1, 0, 2}, {0, 2, 3, 1}, {1, 0, 0, 0}, {1, 1, 1, 1},
    {1, 2, 1, 1}, {2, 0, 3, 3}, {2, 1, 1, 1}, {2, 2, 1, 1},
};
constexpr int SPLIT_COUNT = sizeof SPLITS / sizeof SPLITS[0];

}  // namespace

void PeerCapability::set(uint8_t type, uint32_t bits, uint32_t mask) {
  type_ = type;
  bits_ = bits;
  mask_ = mask;
}

void PeerCapability::update(const PeerCapability& other) {
  bits_ = (other.bits_ & other.mask_) | (bits_ & ~other.mask_);
  mask_ |= other.mask_;
  for (uint16_t code : other.codes_) {
    if (!hasEncryptionCode(code)) codes_.push_back(code);
  }
}

void PeerCapability::setCapability(Capability_t c, bool on) {
  const uint32_t bit = bitOf(c);
  bits_ = on ? (bits_ | bit) : (bits_ & ~bit);
  mask_ |= bit;
}

void PeerCapability::unsetCapability(Capability_t c) { mask_ &= ~bitOf(c); }

bool PeerCapability::getCapability(unsigned c, bool& value) const {
  const uint32_t bit = bitOf(c);
  if ((mask_ & bit) == 0) return false;
  value = (bits_ & bit) != 0;
  return true;
}

bool PeerCapability::hasCapability(unsigned c) const {
  const uint32_t bit = bitOf(c);
  return (mask_ & bit) != 0 && (bits_ & bit) != 0;
}

void PeerCapability::addEncryptionCode(uint16_t code) { codes_.push_back(code); }

bool PeerCapability::hasEncryptionCode(uint16_t code) const {
  return std::find(codes_.begin(), codes_.end(), code) != codes_.end();
}

std::ostream& PeerCapability::print(std::ostream& os) const {
  os << std::dec << "(" << unsigned(type_) << ":0x" << std::hex << bits_ << "/0x" << mask_ << ")";
  const uint32_t set = bits_ & mask_;
  for (unsigned c = 0; c < BIT_COUNT; ++c) {
    if (set & bitOf(c)) os << (c < TEXT_COUNT ? TEXTS[c] : " ?");
  }
  if (!codes_.empty()) {
    os << " Code:";
    for (uint16_t code : codes_) os << " 0x" << code;
  }
  return os << std::dec;
}

int PeerCapability::setEncr(int code, bool grp, p2pEncryption_t* first, p2pEncryption_t* second) {
  if (grp && code >= 3) {
    TLOG_FATAL << "setEncr called with grp=true and code=" << code;
    logStack(-1, __FILE__, __LINE__, "STACK:", nullptr);
    std::exit(1);
  }
  const Split& split = (code > 0 && code < SPLIT_COUNT) ? SPLITS[code] : SPLITS[0];
  if (first != nullptr) *first = split.first;
  if (second != nullptr) *second = split.second;
  return grp ? split.resultInGroup : split.result;
}

std::ostream& operator<<(std::ostream& os, const PeerCapability& capability) {
  return capability.print(os);
}

}  // namespace trelk
