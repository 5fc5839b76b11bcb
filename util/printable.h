#pragma once
#include <iosfwd>

namespace trelk {

// Something that prints itself for the log.
class Printable {
 public:
  virtual std::ostream& print(std::ostream& out) const = 0;

 protected:
  ~Printable() = default;
};

}  // namespace trelk
