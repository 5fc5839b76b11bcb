#include "app/client/impl/utrelk/parameter_instance_simple.h"

#include <cmath>
#include <limits>
#include <type_traits>

#include <boost/lexical_cast.hpp>
#include <boost/numeric/conversion/cast.hpp>

#include "base/log.h"
#include "util/buffer.h"
#include "util/trelk_events.h"

TRELK_LOG_REGISTER(MICROPROTO)

namespace trelk {

namespace {

constexpr double kTwoTo63 = 9223372036854775808.0;
constexpr double kTwoTo64 = 18446744073709551616.0;

// The JSON value as the 32-bit conversion of its signedness (uint32_t or int32_t) takes it: a
// real truncated toward zero, booleans 0 and 1; false for a number outside that range.
template <typename Int32>
bool jsonTo32(const Json::Value& value, Int32& out) {
  constexpr bool kSigned = std::is_signed<Int32>::value;
  switch (value.type()) {
    case Json::booleanValue:
      out = value.asBool() ? 1 : 0;
      return true;
    case Json::intValue:
    case Json::uintValue:
      // Checked first: the conversions throw on a value they cannot take.
      if (kSigned ? !value.isInt() : !value.isUInt()) return false;
      out = kSigned ? static_cast<Int32>(value.asInt()) : static_cast<Int32>(value.asUInt());
      return true;
    case Json::realValue: {
      const double d = value.asDouble();
      if (!(d >= static_cast<double>(std::numeric_limits<Int32>::min()) &&
            d <= static_cast<double>(std::numeric_limits<Int32>::max()))) {
        return false;
      }
      out = static_cast<Int32>(d);
      return true;
    }
    default:
      return false;
  }
}

// A double outside float's range becomes the infinity of its sign (the conversion itself would
// be undefined), which the encode then refuses.
float toFloat(double d) {
  if (d > std::numeric_limits<float>::max()) return std::numeric_limits<float>::infinity();
  if (d < -std::numeric_limits<float>::max()) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

// The integer part as the 64-bit two's complement the wire carries; false when there is none.
bool floatWireValue(float f, uint32_t& out) {
  if (!std::isfinite(f) || f < -kTwoTo63 || f >= kTwoTo63) return false;
  out = static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(f)));
  return true;
}

bool doubleWireValue(double d, uint64_t& out) {
  if (!std::isfinite(d) || d < -kTwoTo63 || d >= kTwoTo64) return false;
  if (d < kTwoTo63) {
    out = static_cast<uint64_t>(static_cast<int64_t>(d));
  } else {
    out = static_cast<uint64_t>(static_cast<int64_t>(d - kTwoTo63)) | (uint64_t{1} << 63);
  }
  return true;
}

// An unsigned big-endian value of Wire's width, stored converted to T (two's complement for the
// signed types, the unsigned number for float and double).
template <typename Wire, typename T>
bool readAs(IBuffer* in, T& out) {
  Wire v = 0;
  if (!in->read(v)) return false;
  out = static_cast<T>(v);
  return true;
}

// The text as a 64-bit signed decimal, then within T's range; throws the conversion's error.
template <typename T>
T integerFromText(const std::string& text) {
  return boost::numeric_cast<T>(boost::lexical_cast<int64_t>(text));
}

}  // namespace

ParameterInstanceSimple::ParameterInstanceSimple(ParameterModelPtr model)
    : ParameterInstance(std::move(model)) {
  switch (type()) {
    case PARAMETER_FLOAT:
      value_.f = 0.0f;
      break;
    case PARAMETER_DOUBLE:
      value_.d = 0.0;
      break;
    case PARAMETER_INT8:
    case PARAMETER_INT16:
    case PARAMETER_INT32:
      storeSigned(0);
      break;
    default:
      storeUnsigned(0);
      break;
  }
}

void ParameterInstanceSimple::storeUnsigned(uint32_t v) {
  switch (type()) {
    case PARAMETER_UINT8:
      value_.u8 = static_cast<uint8_t>(v);
      break;
    case PARAMETER_UINT16:
      value_.u16 = static_cast<uint16_t>(v);
      break;
    default:
      value_.u32 = v;
      break;
  }
}

void ParameterInstanceSimple::storeSigned(int32_t v) {
  switch (type()) {
    case PARAMETER_INT8:
      value_.i8 = static_cast<int8_t>(v);
      break;
    case PARAMETER_INT16:
      value_.i16 = static_cast<int16_t>(v);
      break;
    default:
      value_.i32 = v;
      break;
  }
}

Json::Value ParameterInstanceSimple::toJSON() const {
  switch (type()) {
    case PARAMETER_UINT8:
      return Json::Value(Json::Int(value_.u8));
    case PARAMETER_UINT16:
      return Json::Value(Json::Int(value_.u16));
    case PARAMETER_UINT32:
      return Json::Value(Json::UInt(value_.u32));
    case PARAMETER_INT8:
      return Json::Value(Json::Int(value_.i8));
    case PARAMETER_INT16:
      return Json::Value(Json::Int(value_.i16));
    case PARAMETER_INT32:
      return Json::Value(Json::Int(value_.i32));
    case PARAMETER_FLOAT:
      return Json::Value(static_cast<double>(value_.f));
    case PARAMETER_DOUBLE:
      return Json::Value(value_.d);
    default:
      return Json::Value("");
  }
}

bool ParameterInstanceSimple::parse(const std::string& text) {
  try {
    switch (type()) {
      case PARAMETER_UINT8:
        value_.u8 = integerFromText<uint8_t>(text);
        break;
      case PARAMETER_UINT16:
        value_.u16 = integerFromText<uint16_t>(text);
        break;
      case PARAMETER_UINT32:
        value_.u32 = integerFromText<uint32_t>(text);
        break;
      case PARAMETER_INT8:
        value_.i8 = integerFromText<int8_t>(text);
        break;
      case PARAMETER_INT16:
        value_.i16 = integerFromText<int16_t>(text);
        break;
      case PARAMETER_INT32:
        value_.i32 = integerFromText<int32_t>(text);
        break;
      case PARAMETER_FLOAT:
        value_.f = boost::lexical_cast<float>(text);
        break;
      case PARAMETER_DOUBLE:
        value_.d = boost::lexical_cast<double>(text);
        break;
      default:
        warnUnparsed(text, "not a number type");
        return false;
    }
  } catch (const boost::bad_lexical_cast& e) {
    warnUnparsed(text, e.what());
    return false;
  } catch (const boost::numeric::bad_numeric_cast& e) {
    warnUnparsed(text, e.what());
    return false;
  }
  return true;
}

bool ParameterInstanceSimple::parse(const Json::Value& value, int& error, std::string& message) {
  if (value.isString()) {
    const std::string text = value.asString();
    return parse(text) || failUnparsedString(text, error, message);
  }
  bool converted = false;
  if (value.isBool() || value.isNumeric()) {
    switch (type()) {
      case PARAMETER_UINT8:
      case PARAMETER_UINT16:
      case PARAMETER_UINT32: {
        uint32_t v = 0;
        converted = jsonTo32(value, v);
        if (converted) storeUnsigned(v);
        break;
      }
      case PARAMETER_INT8:
      case PARAMETER_INT16:
      case PARAMETER_INT32: {
        int32_t v = 0;
        converted = jsonTo32(value, v);
        if (converted) storeSigned(v);
        break;
      }
      case PARAMETER_FLOAT:
        value_.f = toFloat(value.asDouble());
        converted = true;
        break;
      case PARAMETER_DOUBLE:
        value_.d = value.asDouble();
        converted = true;
        break;
      default:
        break;
    }
  }
  if (converted) return true;
  error = Event::QUERY_JSON_PARSE_ERROR;
  message = "Could not parse " + jsonText(value) + " as a simpletype";
  return false;
}

bool ParameterInstanceSimple::decode(IBuffer* in, DecodeLimits&) {
  switch (type()) {
    case PARAMETER_UINT8:
      return in->read(value_.u8);
    case PARAMETER_UINT16:
      return in->read(value_.u16);
    case PARAMETER_UINT32:
      return in->read(value_.u32);
    case PARAMETER_INT8:
      return readAs<uint8_t>(in, value_.i8);
    case PARAMETER_INT16:
      return readAs<uint16_t>(in, value_.i16);
    case PARAMETER_INT32:
      return readAs<uint32_t>(in, value_.i32);
    case PARAMETER_FLOAT:
      return readAs<uint32_t>(in, value_.f);
    case PARAMETER_DOUBLE:
      return readAs<uint64_t>(in, value_.d);
    default:
      return false;
  }
}

bool ParameterInstanceSimple::encode(OBuffer* out, int&, std::string&) const {
  switch (type()) {
    case PARAMETER_UINT8:
      return out->write(value_.u8);
    case PARAMETER_UINT16:
      return out->write(value_.u16);
    case PARAMETER_UINT32:
      return out->write(value_.u32);
    case PARAMETER_INT8:
      return out->write(static_cast<uint8_t>(value_.i8));
    case PARAMETER_INT16:
      return out->write(static_cast<uint16_t>(value_.i16));
    case PARAMETER_INT32:
      return out->write(static_cast<uint32_t>(value_.i32));
    case PARAMETER_FLOAT: {
      uint32_t wire = 0;
      if (floatWireValue(value_.f, wire)) return out->write(wire);
      break;
    }
    case PARAMETER_DOUBLE: {
      uint64_t wire = 0;
      if (doubleWireValue(value_.d, wire)) return out->write(wire);
      break;
    }
    default:
      return false;
  }
  TLOG_WARN << "Value " << toString() << " of parameter " << name()
            << " has no integer form to send";
  return false;
}

std::string ParameterInstanceSimple::toString() const {
  switch (type()) {
    case PARAMETER_UINT8:
      return std::to_string(value_.u8);
    case PARAMETER_UINT16:
      return std::to_string(value_.u16);
    case PARAMETER_UINT32:
      return std::to_string(value_.u32);
    case PARAMETER_INT8:
      return std::to_string(value_.i8);
    case PARAMETER_INT16:
      return std::to_string(value_.i16);
    case PARAMETER_INT32:
      return std::to_string(value_.i32);
    case PARAMETER_FLOAT:
      return boost::lexical_cast<std::string>(value_.f);
    case PARAMETER_DOUBLE:
      return boost::lexical_cast<std::string>(value_.d);
    default:
      return std::string();
  }
}

}  // namespace trelk
