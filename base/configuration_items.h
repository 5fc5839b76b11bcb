#pragma once
// Configuration items: one object per key holding its value, its built-in default, whether the
// configuration file may change it, and the text forms of the key's kind.
#include <cstdint>
#include <string>
#include <vector>

namespace trelk {

// True once the configuration file has been located (Configuration::valid()).
bool configurationLocated();
// Logs the fatal line and a stack dump, then ends the process with status 1.
[[noreturn]] void stopOnEarlyConfigurationRead();

// The answers of ConfigItem::updateWithString, whose int result keeps these values.
enum class ConfigUpdate : int {
  Refused = 0,    // not a value of the item's kind; nothing changed
  Unchanged = 1,  // the value the item already held
  Changed = 2,    // the item took the new value
};

class ConfigItem {
 public:
  explicit ConfigItem(bool modifiable) : modifiable_(modifiable), comment_(nullptr) {}
  virtual ~ConfigItem() = default;
  ConfigItem(const ConfigItem&) = delete;
  ConfigItem& operator=(const ConfigItem&) = delete;

  // Offers a text from the configuration file; the result is a ConfigUpdate. On Changed, `text`
  // now holds the previous value's text.
  virtual int updateWithString(std::string& text) = 0;
  // False, and nothing changes, when the text is not a value of this kind.
  virtual bool setFromString(const std::string& text) = 0;
  virtual std::string toString(bool useDefault) const = 0;
  virtual bool isDefault() const = 0;
  // The text the configuration file holds for the value.
  virtual std::string asSaveString(bool useDefault) const { return toString(useDefault); }

  bool isModifiable() const { return modifiable_; }
  // Null when the key has none. Not owned: a static text or one the store keeps alive.
  const char* comment() const { return comment_; }
  void setComment(const char* comment) { comment_ = comment; }

 private:
  bool modifiable_;
  const char* comment_;
};

template <class T, class R>
class ConfigValue : public ConfigItem {
 public:
  typedef T value_type;
  typedef R result_type;

  ConfigValue(const T& defaultValue, bool modifiable)
      : ConfigItem(modifiable), value_(defaultValue), defaultValue_(defaultValue) {}

  // The default when `useDefault`; otherwise the value, which a modifiable key may only give once
  // the configuration file was located: an earlier read is a programming error that ends the
  // process.
  R getValue(bool useDefault) const {
    if (useDefault) return defaultValue_;
    if (isModifiable() && !configurationLocated()) stopOnEarlyConfigurationRead();
    return value_;
  }

  int updateWithString(std::string& text) override {
    T parsed{};
    if (!fromString(text, parsed)) return static_cast<int>(ConfigUpdate::Refused);
    if (parsed == value_) return static_cast<int>(ConfigUpdate::Unchanged);
    text = toString(false);
    setValue(parsed);
    return static_cast<int>(ConfigUpdate::Changed);
  }

  bool setFromString(const std::string& text) override {
    T parsed{};
    if (!fromString(text, parsed)) return false;
    setValue(parsed);
    return true;
  }

  bool isDefault() const override { return value_ == defaultValue_; }

  virtual void setValue(T value) { value_ = std::move(value); }
  // Parses `text`; `out` is written only when the result is true.
  virtual bool fromString(const std::string& text, T& out) const = 0;

 private:
  T value_;
  T defaultValue_;
};

class ConfigString : public ConfigValue<std::string, const std::string&> {
 public:
  ConfigString(const std::string& defaultValue, bool modifiable)
      : ConfigValue(defaultValue, modifiable) {}
  std::string toString(bool useDefault) const override { return getValue(useDefault); }
  bool fromString(const std::string& text, std::string& out) const override;
};

// A path on the portal (or download) host; read as the whole URL, saved as the bare path.
class ConfigUrlStr : public ConfigValue<std::string, std::string> {
 public:
  ConfigUrlStr(const std::string& defaultPath, bool useDownloadHost, bool modifiable)
      : ConfigValue(defaultPath, modifiable), useDownloadHost_(useDownloadHost) {}
  // The scheme, the host, "/" unless the path begins with one, and the path; an empty path adds
  // neither.
  virtual std::string getValue(bool useDefault) const;
  std::string toString(bool useDefault) const override { return getValue(useDefault); }
  std::string asSaveString(bool useDefault) const override {
    return ConfigValue::getValue(useDefault);
  }
  bool fromString(const std::string& text, std::string& out) const override;
  bool useDownloadHost() const { return useDownloadHost_; }

 private:
  bool useDownloadHost_;
};

class ConfigInt : public ConfigValue<int, int> {
 public:
  ConfigInt(int defaultValue, bool modifiable) : ConfigValue(defaultValue, modifiable) {}
  std::string toString(bool useDefault) const override;
  bool fromString(const std::string& text, int& out) const override;
};

class ConfigSize : public ConfigValue<uint64_t, uint64_t> {
 public:
  ConfigSize(uint64_t defaultValue, bool modifiable) : ConfigValue(defaultValue, modifiable) {}
  std::string toString(bool useDefault) const override;
  bool fromString(const std::string& text, uint64_t& out) const override;
};

class ConfigBool : public ConfigValue<bool, bool> {
 public:
  ConfigBool(bool defaultValue, bool modifiable) : ConfigValue(defaultValue, modifiable) {}
  std::string toString(bool useDefault) const override;
  bool fromString(const std::string& text, bool& out) const override;
};

class ConfigWord : public ConfigValue<uint16_t, uint16_t> {
 public:
  ConfigWord(uint16_t defaultValue, bool modifiable) : ConfigValue(defaultValue, modifiable) {}
  std::string toString(bool useDefault) const override;
  bool fromString(const std::string& text, uint16_t& out) const override;
};

class ConfigByte : public ConfigValue<uint8_t, uint8_t> {
 public:
  ConfigByte(uint8_t defaultValue, bool modifiable) : ConfigValue(defaultValue, modifiable) {}
  std::string toString(bool useDefault) const override;
  bool fromString(const std::string& text, uint8_t& out) const override;
};

class ConfigListInt : public ConfigValue<std::vector<int>, std::vector<int>> {
 public:
  // The default is given as text; it must be a valid list.
  ConfigListInt(const std::string& defaultText, bool modifiable);
  std::string toString(bool useDefault) const override;
  bool fromString(const std::string& text, std::vector<int>& out) const override;
};

}  // namespace trelk
