#pragma once
// The engine's own error category: codes 0 to 36 for failures the engine itself detects, each
// with a fixed message. Make a code with trelkError(code).
#include <string>

#include <boost/system/error_code.hpp>

namespace trelk {

class TrelkError : public boost::system::error_category {
 public:
  // Always "Trelk errors".
  const char* name() const noexcept override;
  // The code's text; "default error message " and the value for any code outside 0 to 36.
  std::string message(int code) const override;
};

class TrelkErrorCategoryContainer {
 public:
  // The one category object every code of this category refers to.
  static const TrelkError& category();
};

// Code `code` of the engine's category.
inline boost::system::error_code trelkError(int code) {
  return boost::system::error_code(code, TrelkErrorCategoryContainer::category());
}

}  // namespace trelk
