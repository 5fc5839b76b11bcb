#include "framework/automata_id.h"

std::string AutomataId::toString() const {
  std::string out = "(";
  if (type_ >= 0x21 && type_ < 0x7F) {
    out += '\'';
    out += char(type_);
    out += '\'';
  } else {
    out += std::to_string(type_);
  }
  out += ", " + std::to_string(id1_) + ", " + std::to_string(id2_) + ")";
  return out;
}

std::ostream& operator<<(std::ostream& os, const AutomataId& id) { return os << id.toString(); }
