#include "app/client/impl/utrelk/xml_error_handler.h"

namespace trelk {

void FormattedErrorHandler::report(const std::string& message) {
  errors_.push_back("Model parse error in document : " + message);
}

std::string FormattedErrorHandler::stringError() const {
  std::string text = "The following error(s) occurred: \n";
  for (const std::string& error : errors_) {
    text += "   ";
    text += error;
    text += "\n";
  }
  return text;
}

}  // namespace trelk
