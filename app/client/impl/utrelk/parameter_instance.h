#pragma once
// The value of one parameter in one call of a query, with its text, JSON and wire forms.
// Parameters carry no tags, names or padding on the wire: order and types come from the model.
//
// Every instance belongs to one call and is used by one thread at a time; the model it points to
// is immutable and shared.
#include <cstddef>
#include <memory>
#include <string>

#include <json/value.h>

#include "app/client/impl/utrelk/query_model.h"

namespace trelk {

class IBuffer;
class OBuffer;

// The most list elements that hold no parameters one decode makes. Such elements take no bytes
// on the wire, so without a bound a short reply of nested lists would ask for billions of them;
// elements with parameters are bounded by the reply's length.
constexpr size_t kMaxEmptyListElementsPerDecode = 65535;

// What one decode may still make; shared by every instance of one request or response.
struct DecodeLimits {
  size_t emptyListElementsLeft = kMaxEmptyListElementsPerDecode;
};

class ToJSON {
 public:
  virtual ~ToJSON() = default;
  virtual Json::Value toJSON() const = 0;
};

class ParameterInstance;
typedef std::shared_ptr<ParameterInstance> ParameterInstancePtr;

class ParameterInstance : public ToJSON {
 public:
  // A list instance for type list, a raw one for raw, a simple one for every other type; each
  // starts empty (zero, no bytes, no elements).
  static ParameterInstancePtr create(const ParameterModelPtr& model);

  explicit ParameterInstance(ParameterModelPtr model) : model_(std::move(model)) {}
  ~ParameterInstance() override = default;

  // The value from its text form. False, with the value unchanged and a warning logged for a
  // number, when the text does not convert.
  [[nodiscard]] virtual bool parse(const std::string& text) = 0;
  // The value from a JSON request member; false with `error` and `message` set when it does not
  // fit the parameter.
  [[nodiscard]] virtual bool parse(const Json::Value& value, int& error, std::string& message) = 0;
  // Reads the wire form; false when the bytes end early (the position is then unspecified: the
  // caller discards the whole call). Members bring this overload in with a using-declaration.
  [[nodiscard]] bool decode(IBuffer* in) {
    DecodeLimits limits;
    return decode(in, limits);
  }
  // The same within what the whole decode may still make.
  [[nodiscard]] virtual bool decode(IBuffer* in, DecodeLimits& limits) = 0;
  // Writes the wire form; false when the room or the value does not allow it. `error` and
  // `message` are left to the caller, which knows the call.
  [[nodiscard]] virtual bool encode(OBuffer* out, int& error, std::string& message) const = 0;
  virtual std::string toString() const = 0;

  const ParameterModel& model() const { return *model_; }
  const std::string& name() const { return model_->name; }

 protected:
  // "Could not parse value <text> for parameter <name>: <reason>" at warning level.
  void warnUnparsed(const std::string& text, const char* reason) const;
  // A JSON string whose text form did not parse: error 2000029 and parseFailureMessage.
  bool failUnparsedString(const std::string& text, int& error, std::string& message) const;

 private:
  ParameterModelPtr model_;
};

// "Could not parse parameter <b>NAME</b> (=TEXT) as type TYPE".
std::string parseFailureMessage(const ParameterModel& model, const std::string& text);

// The JSON text of a value as JsonCpp's stream output writes it: the form of values in messages
// and log lines.
std::string jsonText(const Json::Value& value);

}  // namespace trelk
