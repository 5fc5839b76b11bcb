#pragma once
// A sequence of elements, each holding the parameters of the list's element model.
// Wire form: the element count as u16, then each element's parameters in model order, with no
// length per element.
//   0  u16  count N
//   2  ...  element 1's parameters, ..., element N's parameters
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "app/client/impl/utrelk/parameter_instance.h"

namespace trelk {

class ParameterInstanceContainer;

// The most elements the count field describes.
constexpr size_t kMaxListElements = 65535;

class ParameterInstanceList final : public ParameterInstance {
 public:
  explicit ParameterInstanceList(ParameterModelPtr model) : ParameterInstance(std::move(model)) {}

  // An array with one object per element.
  Json::Value toJSON() const override;
  // A list has no text form: always false.
  [[nodiscard]] bool parse(const std::string& text) override;
  // A JSON array of objects, one per element; [] is the empty list.
  [[nodiscard]] bool parse(const Json::Value& value, int& error, std::string& message) override;
  using ParameterInstance::decode;
  // The first element that fails fails the list and is not kept.
  [[nodiscard]] bool decode(IBuffer* in, DecodeLimits& limits) override;
  // False for more than kMaxListElements elements.
  [[nodiscard]] bool encode(OBuffer* out, int& error, std::string& message) const override;
  // The JSON text of toJSON().
  std::string toString() const override;

  const std::vector<std::shared_ptr<ParameterInstanceContainer>>& elements() const {
    return elements_;
  }
  // A new empty element over the element model, appended.
  ParameterInstanceContainer& appendElement();

 private:
  // The element model; an empty one when the model has none.
  const ParameterContainer* elementModel() const;

  std::vector<std::shared_ptr<ParameterInstanceContainer>> elements_;
};

}  // namespace trelk
