#pragma once
// The address of an actor: a type letter and two numbers. The all-zero id is the empty id; no
// actor ever has it, so a message addressed to it is dropped.
#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>

class AutomataId {
 public:
  AutomataId() {}
  AutomataId(uint32_t type, uint32_t id1, uint32_t id2) : type_(type), id1_(id1), id2_(id2) {}

  uint32_t type() const { return type_; }
  uint32_t id1() const { return id1_; }
  uint32_t id2() const { return id2_; }
  bool isEmpty() const { return type_ == 0 && id1_ == 0 && id2_ == 0; }

  // ('C', 5, 0); a type that is not a printable letter is written as its number.
  std::string toString() const;

  bool operator==(const AutomataId& o) const { return type_ == o.type_ && id1_ == o.id1_ && id2_ == o.id2_; }
  bool operator!=(const AutomataId& o) const { return !(*this == o); }
  bool operator<(const AutomataId& o) const {
    if (type_ != o.type_) return type_ < o.type_;
    if (id1_ != o.id1_) return id1_ < o.id1_;
    return id2_ < o.id2_;
  }

  struct Hash {
    size_t operator()(const AutomataId& id) const {
      uint64_t h = (uint64_t(id.type_) << 32 | id.id1_) * 0x9E3779B97F4A7C15ull;
      return size_t(h ^ (uint64_t(id.id2_) * 0xC2B2AE3D27D4EB4Full) ^ (h >> 29));
    }
  };

 private:
  uint32_t type_ = 0;
  uint32_t id1_ = 0;
  uint32_t id2_ = 0;
};

std::ostream& operator<<(std::ostream& os, const AutomataId& id);
