#include "base/configuration_items.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/configuration.h"
#include "support/configuration_access.h"

namespace trelk {
namespace {

// Items made not modifiable, so that their values can be read without a configuration file.
template <class Kind, class T>
struct ParseCase {
  const char* text;
  bool accepted;
  T value;  // when accepted
};

template <class Kind, class T>
void checkParses(const Kind& item, const std::vector<ParseCase<Kind, T>>& cases) {
  for (const auto& c : cases) {
    T out{};
    const bool ok = item.fromString(c.text, out);
    EXPECT_EQ(ok, c.accepted) << "text '" << c.text << "'";
    if (ok && c.accepted) {
      EXPECT_EQ(out, c.value) << "text '" << c.text << "'";
    }
  }
}

TEST(ConfigItems, IntTexts) {
  ConfigInt item(0, false);
  checkParses<ConfigInt, int>(item, {
                                        {"42", true, 42},
                                        {"-42", true, -42},
                                        {"+42", true, 42},
                                        {"  42", true, 42},
                                        {"\t\n42", true, 42},
                                        {"007", true, 7},
                                        {"2147483647", true, 2147483647},
                                        {"-2147483648", true, INT32_MIN},
                                        {"2147483648", false, 0},
                                        {"-2147483649", false, 0},
                                        {"99999999999999999999999", false, 0},
                                        {"42 ", false, 0},
                                        {"4.2", false, 0},
                                        {"0x10", false, 0},
                                        {"42ms", false, 0},
                                        {"4 2", false, 0},
                                        {"", false, 0},
                                        {"   ", false, 0},
                                        {"-", false, 0},
                                        {"+-1", false, 0},
                                    });
}

TEST(ConfigItems, SizeTexts) {
  ConfigSize item(0, false);
  checkParses<ConfigSize, uint64_t>(item, {
                                              {"0", true, 0},
                                              {"10000", true, 10000},
                                              {" 5", true, 5},
                                              {"18446744073709551615", true, UINT64_MAX},
                                              {"18446744073709551616", false, 0},
                                              {"-1", false, 0},
                                              {"-0", false, 0},
                                              {"5 ", false, 0},
                                              {"5k", false, 0},
                                              {"", false, 0},
                                          });
}

TEST(ConfigItems, WordTexts) {
  ConfigWord item(0, false);
  checkParses<ConfigWord, uint16_t>(item, {
                                              {"0", true, 0},
                                              {"5566", true, 5566},
                                              {"65535", true, 65535},
                                              {"65536", false, 0},
                                              {"18446744073709551616", false, 0},
                                              {"-1", false, 0},
                                              {"80 ", false, 0},
                                              {"", false, 0},
                                          });
}

TEST(ConfigItems, ByteTexts) {
  ConfigByte item(0, false);
  checkParses<ConfigByte, uint8_t>(item, {
                                             {"0", true, 0},
                                             {"2", true, 2},
                                             {"255", true, 255},
                                             {"256", false, 0},
                                             {"4294967296", false, 0},
                                             {"-1", false, 0},
                                             {"a", false, 0},
                                             {"", false, 0},
                                         });
}

TEST(ConfigItems, BoolTexts) {
  ConfigBool item(false, false);
  checkParses<ConfigBool, bool>(item, {
                                          {"yes", true, true},
                                          {"YES", true, true},
                                          {"On", true, true},
                                          {"tRuE", true, true},
                                          {"1", true, true},
                                          {"7", true, true},
                                          {"no", true, false},
                                          {"OFF", true, false},
                                          {"False", true, false},
                                          {"0", true, false},
                                          {"00", true, false},
                                          {"y", false, false},
                                          {"enable", false, false},
                                          {"", false, false},
                                          {"yes ", false, false},
                                          {"4294967296", false, false},
                                      });
}

TEST(ConfigItems, ListTexts) {
  ConfigListInt item("", false);
  typedef std::vector<int> L;
  checkParses<ConfigListInt, L>(item, {
                                          {"5566", true, L{5566}},
                                          {"5566,5567", true, L{5566, 5567}},
                                          {"5566 5567", true, L{5566, 5567}},
                                          {"5566;5567", true, L{5566, 5567}},
                                          {" ,5566.;/5567, ", true, L{5566, 5567}},
                                          {"007", true, L{7}},
                                          {"2147483647", true, L{2147483647}},
                                          {"", true, L{}},
                                          {", ;", true, L{}},
                                          // An invalid element refuses the whole text.
                                          {"5566,abc", false, L{}},
                                          {"5566,2147483648", false, L{}},
                                          {"55x66", false, L{}},
                                          // A negative number is no element, not a separator.
                                          {"-1", false, L{}},
                                          {"5566,-5567", false, L{}},
                                          {"5566 - 5567", true, L{5566, 5567}},
                                          {"5566,\xc3\xa9", false, L{}},
                                      });
}

TEST(ConfigItems, StringAcceptsAnyText) {
  ConfigString item("abc", false);
  for (const char* text : {"", " padded ", "a=b#c", "\r"}) {
    std::string out = "unchanged";
    EXPECT_TRUE(item.fromString(text, out));
    EXPECT_EQ(out, text);
  }
}

TEST(ConfigItems, PrintedTexts) {
  EXPECT_EQ(ConfigInt(-42, false).toString(false), "-42");
  EXPECT_EQ(ConfigSize(10000, false).toString(false), "10000");
  EXPECT_EQ(ConfigWord(65535, false).toString(false), "65535");
  EXPECT_EQ(ConfigByte(65, false).toString(false), "65");  // decimal, never the character 'A'
  EXPECT_EQ(ConfigBool(true, false).toString(false), "1");
  EXPECT_EQ(ConfigBool(false, false).toString(false), "0");
  EXPECT_EQ(ConfigListInt("5566 5567", false).toString(false), "5566,5567");
  EXPECT_EQ(ConfigListInt("", false).toString(false), "");
  EXPECT_EQ(ConfigListInt("5566", false).getValue(true), std::vector<int>{5566});
}

TEST(ConfigItems, BoolWordIsWrittenBackAsDigit) {
  ConfigBool item(false, false);
  ASSERT_TRUE(item.setFromString("yes"));
  EXPECT_EQ(item.asSaveString(false), "1");
  EXPECT_EQ(item.asSaveString(true), "0");
}

TEST(ConfigItems, UpdateProtocol) {
  ConfigInt item(500, false);
  std::string text = "500";
  EXPECT_EQ(item.updateWithString(text), 1);
  EXPECT_EQ(text, "500");

  text = "800";
  EXPECT_EQ(item.updateWithString(text), 2);
  EXPECT_EQ(item.getValue(false), 800);
  EXPECT_EQ(text, "500");
  EXPECT_FALSE(item.isDefault());

  text = "8 00";
  EXPECT_EQ(item.updateWithString(text), 0);
  EXPECT_EQ(text, "8 00");
  EXPECT_EQ(item.getValue(false), 800);

  EXPECT_FALSE(item.setFromString("x"));
  EXPECT_EQ(item.getValue(false), 800);
  EXPECT_TRUE(item.setFromString("500"));
  EXPECT_TRUE(item.isDefault());
}

TEST(ConfigItems, RefusedNegativeLeavesUnsignedValue) {
  ConfigWord word(5566, false);
  std::string text = "-1";
  EXPECT_EQ(word.updateWithString(text), 0);
  EXPECT_EQ(word.getValue(false), 5566);
  ConfigSize size(5, false);
  EXPECT_FALSE(size.setFromString("-1"));
  EXPECT_EQ(size.getValue(false), 5u);
}

TEST(ConfigItems, RefusedListKeepsValue) {
  ConfigListInt item("5566", false);
  for (const char* refused : {"5566,abc", "-1"}) {
    std::string text = refused;
    EXPECT_EQ(item.updateWithString(text), 0) << refused;
    EXPECT_EQ(item.getValue(false), std::vector<int>{5566}) << refused;
  }
  std::string text;
  text = "5566 5567";
  EXPECT_EQ(item.updateWithString(text), 2);
  EXPECT_EQ(text, "5566");
  EXPECT_EQ(item.getValue(false), (std::vector<int>{5566, 5567}));
  text = "";
  EXPECT_EQ(item.updateWithString(text), 2);
  EXPECT_TRUE(item.getValue(false).empty());
}

TEST(ConfigItems, StringDefaultAndEmptyValue) {
  ConfigString item("automatic", false);
  EXPECT_TRUE(item.isDefault());
  ASSERT_TRUE(item.setFromString(""));
  EXPECT_EQ(item.getValue(false), "");
  EXPECT_FALSE(item.isDefault());
  ASSERT_TRUE(item.setFromString("automatic"));
  EXPECT_TRUE(item.isDefault());
}

TEST(ConfigItems, UrlReadsWholeUrlAndSavesPath) {
  test::ScopedConfigurationLocated located;
  const std::string base = "https://" + Configuration::instance->urlPortalHost(false);
  ConfigUrlStr relative("service/x", false, false);
  EXPECT_EQ(relative.getValue(false), base + "/service/x");
  EXPECT_EQ(relative.toString(false), base + "/service/x");
  EXPECT_EQ(relative.asSaveString(false), "service/x");

  ConfigUrlStr rooted("/service/x", false, false);
  EXPECT_EQ(rooted.getValue(false), base + "/service/x");
  EXPECT_EQ(rooted.asSaveString(false), "/service/x");

  ConfigUrlStr empty("", false, false);
  EXPECT_EQ(empty.getValue(false), base);

  // Nothing sets the download host, so such a URL is the scheme and the path.
  ConfigUrlStr download("p", true, false);
  EXPECT_EQ(download.getValue(false), "https:///p");

  // Comparisons use the bare path.
  std::string text = "service/x";
  EXPECT_EQ(relative.updateWithString(text), 1);
  EXPECT_TRUE(relative.isDefault());
}

}  // namespace
}  // namespace trelk
