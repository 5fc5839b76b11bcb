#pragma once
// Receivers of the XML parser's error messages while an interface definition is read.
#include <string>
#include <vector>

namespace trelk {

class TrelkXmlErrorHandler {
 public:
  // True while no error has been reported.
  virtual bool ok() = 0;
  // Forgets every error reported so far.
  virtual void reset() = 0;
  virtual void report(const std::string& message) = 0;

 protected:
  // Never deleted through this interface: the owner holds the concrete handler.
  ~TrelkXmlErrorHandler() = default;
};

// Collects the messages in order, for one text shown to the user.
class FormattedErrorHandler final : public TrelkXmlErrorHandler {
 public:
  bool ok() override { return errors_.empty(); }
  void reset() override { errors_.clear(); }
  // Keeps "Model parse error in document : " followed by the message.
  void report(const std::string& message) override;

  // "The following error(s) occurred: \n", then "   " + text + "\n" for each message kept.
  std::string stringError() const;
  const std::vector<std::string>& errors() const { return errors_; }

 private:
  std::vector<std::string> errors_;
};

}  // namespace trelk
