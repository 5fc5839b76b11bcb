/*
 * Checks how the log masks of the modules are named, parsed, changed, saved and dumped. The masks
 * live in one global table, which the helpers read or overwrite directly, so a test can set a
 * starting mask without going through the change rules. A change then runs through LogImpl, the
 * Log functions or LogSetting, and the test compares the resulting bits and the report that the
 * change itself logs. Reports reach the capture output from another thread, so tests wait for a
 * marker line, or flush, before they count; a count taken earlier could miss some.
 */
#include <gtest/gtest.h>

#include <iomanip>
#include <sstream>

#include "base/log_impl.h"
#include "support/capture_log.h"

namespace trelk {
namespace {

// Returns a reference, not a copy: LogImpl is given the address of this very entry, and the
// results of find are compared with positions in the same table.
LogMask& record(Log::module_t module) { return detail::g_logRecords[module]; }
uint32_t maskOf(Log::module_t module) { return record(module).mask.load(); }
// Stores the bits as they are, with no threshold rule and no report, so setting up a row adds
// nothing to the lines that are counted later.
void setMask(Log::module_t module, uint32_t mask) { record(module).mask.store(mask); }

TEST(LogMaskName, NamesEverySingleValueAndNothingElse) {
  struct Case {
    LogMask::log_t value;
    const char* name;
  };
  const Case cases[] = {
      {0x1, "fatal"},      {0x2, "error"},      {0x4, "warn"},       {0x8, "info"},      {0x10, "debug"},
      {0x20, "trace"},     {0x40, "log"},       {0x100, "admin"},    {0x200, "advrb"},   {0x400, "aderr"},
      {0x800, "thrd"},     {0x1000, "state"},   {0x2000, "queue"},   {0x4000, "verb1"},  {0x8000, "verb2"},
      {0x10000, "user1"},  {0x20000, "user2"},  {0x40000, "user3"},  {0x80000, "user4"}, {0x100000, "trffc"},
      {0x200000, "forcd"}, {0xFFFFFFFF, "all"}, {0, "none"},         {3, "????"},        {0x80, "????"},
      {0x400000, "????"},
  };
  for (const Case& c : cases) EXPECT_STREQ(LogMask::name(c.value), c.name) << std::hex << c.value;
}

// Parsing accepts less than naming gives: none and forcd have names but are refused here. The
// whole word must match, so inf and a trailing blank fail, while warning is a second spelling of
// warn.
TEST(LogConvert, ParsesLevelNamesCaseInsensitively) {
  struct Case {
    const char* text;
    bool known;
    LogMask::log_t value;
  };
  const Case cases[] = {
      {"fatal", true, 0x1},      {"ERROR", true, 0x2},     {"warn", true, 0x4},       {"Warning", true, 0x4},
      {"info", true, 0x8},       {"debug", true, 0x10},    {"trace", true, 0x20},     {"log", true, 0x40},
      {"all", true, 0xFFFFFFFF}, {"admin", true, 0x100},   {"advrb", true, 0x200},    {"aderr", true, 0x400},
      {"thrd", true, 0x800},     {"state", true, 0x1000},  {"queue", true, 0x2000},   {"verb1", true, 0x4000},
      {"verb2", true, 0x8000},   {"user1", true, 0x10000}, {"user2", true, 0x20000},  {"user3", true, 0x40000},
      {"USER4", true, 0x80000},  {"trffc", true, 0x100000}, {"forcd", false, 0},      {"none", false, 0},
      {"", false, 0},            {"debug ", false, 0},     {"inf", false, 0},
  };
  for (const Case& c : cases) {
    // The odd start value shows that a failed parse leaves the output alone: after inf it must
    // still be 0xABCD, not 0.
    LogMask::log_t value = 0xABCD;
    EXPECT_EQ(Log::convert(c.text, &value), c.known) << c.text;
    EXPECT_EQ(value, c.known ? c.value : 0xABCDu) << c.text;
    // This overload returns its second argument for unknown text, so inf gives 0x77.
    EXPECT_EQ(Log::convert(c.text, LogMask::log_t(0x77)), c.known ? c.value : 0x77u) << c.text;
  }
}

TEST(LogDefaults, EveryModuleStartsWithItsDefaultMask) {
  test::ScopedCaptureLog cap;
  // Listed in the order of the module numbers. A module inserted in the middle shifts the ones
  // behind it, and the comparison fails until this list follows.
  const char* names[] = {"CONFIG", "LOG", "DEFAULT", "MEMORY", "STUN", "UDT", "ACL", "APP_TEST",
                         "CRYPTO", "FACADE", "FRAMING", "STREAM", "TRANSCEIVE", "PROTOCOL", "PIGGYBACK",
                         "MICROPROTO", "DISCOVERY", "SFTP", "AUTOMATA", "AUTOMATLST", "MESSAGE", "TIMER",
                         "FALLBACK", "GATEWAY", "TUNNEL", "INSTALLER", "IEPLUGIN", "BROWSER", "CONNECTION",
                         "APP", "PERF", "API"};
  for (int i = 0; i < Log::MODULE_COUNT; ++i) {
    EXPECT_STREQ(record(Log::module_t(i)).moduleName, names[i]);
    // CONFIG and LOG, the first two, also have info on: 0x10F is admin (0x100) plus fatal, error,
    // warn and info (0xF). The other modules stop at warn, which gives 0x107.
    EXPECT_EQ(maskOf(Log::module_t(i)), i <= Log::LOG ? 0x10Fu : 0x107u) << names[i];
  }
}

// One change: the mask before, the bits to enable or disable, the mask after, and what the call
// must return about the state before.
struct MaskCase {
  uint32_t old;
  LogMask::log_t level;
  bool enable;
  uint32_t now;
  bool wasOn;
};

// Levels form a threshold: enabling one sets it and the more severe ones and clears the rest,
// disabling one clears it and the more verbose ones. Bits from 0x100 up are categories and change
// on their own. So 0x107 plus debug gives 0x100 | 0x1F = 0x11F, and 0x111F minus warn gives 0x1100
// | 0x3 = 0x1103. Enabling trace or log also brings thrd (0x800): 0x107 plus log gives 0x100 |
// 0x800 | 0x7F = 0x97F.
TEST(LogImplChange, EnableAndDisableFollowTheThresholdRules) {
  test::ScopedCaptureLog cap;
  boost::shared_ptr<LogImpl> impl = currentLogImpl();
  ASSERT_TRUE(impl);
  // The result looks at the old mask, and a partial overlap is enough for true: ALL against 0x107
  // gives true, 0x3000 against 0x107 gives false.
  const MaskCase cases[] = {
      {0x107, LogMask::FATAL, true, 0x101, true},
      {0x107, LogMask::ERR, true, 0x103, true},
      {0x107, LogMask::WARN, true, 0x107, true},
      {0x107, LogMask::INFO, true, 0x10F, false},
      {0x107, LogMask::DBG, true, 0x11F, false},
      {0x111F, LogMask::TRACE, true, 0x193F, false},  // categories stay, thrd comes on
      {0x107, LogMask::LOG, true, 0x97F, false},
      {0x17F, LogMask::INFO, true, 0x10F, true},  // enabling a level also switches lower ones off
      {0x107, LogMask::STATE, true, 0x1107, false},
      {0x107, 0x3000, true, 0x3107, false},
      {0x107, LogMask::ALL, true, 0xFFFFFFFF, true},
      {0x10F, LogMask::FATAL, false, 0x100, true},
      {0x10F, LogMask::ERR, false, 0x101, true},
      {0x111F, LogMask::WARN, false, 0x1103, true},
      {0x107, LogMask::INFO, false, 0x107, false},
      {0x11F, LogMask::DBG, false, 0x10F, true},
      {0x93F, LogMask::TRACE, false, 0x91F, true},  // thrd stays
      {0x97F, LogMask::LOG, false, 0x93F, true},
      {0x107, LogMask::ADMIN, false, 0x7, true},
      {0x107, LogMask::THRD, false, 0x107, false},
      {0xFFFFFFFF, LogMask::ALL, false, 0, true},
  };
  for (const MaskCase& c : cases) {
    // Sets the start anew, so that no row depends on what the rows before it left behind.
    setMask(Log::STUN, c.old);
    bool wasOn = c.enable ? impl->enable(&record(Log::STUN), c.level, __FILE__, __LINE__, false)
                          : impl->disable(&record(Log::STUN), c.level, __FILE__, __LINE__, false);
    EXPECT_EQ(maskOf(Log::STUN), c.now) << std::hex << c.old << (c.enable ? " + " : " - ") << c.level;
    EXPECT_EQ(wasOn, c.wasOn) << std::hex << c.old << (c.enable ? " + " : " - ") << c.level;
  }
}

TEST(LogImplChange, ReportsNameTheLevelInForceWithTheCallersFileAndLine) {
  struct Case {
    uint32_t old;
    LogMask::log_t level;
    bool enable;
    const char* report;  // null: no report
  };
  const Case cases[] = {
      {0x107, LogMask::DBG, true, "Log level in module STUN set to: debug"},
      {0x11F, LogMask::INFO, false, "Log level in module STUN set to: warn"},
      {0x107, LogMask::FATAL, false, "Log level in module STUN set to: none"},
      {0x107, LogMask::STATE, true, "Log in module STUN enabled for type: state"},
      {0x107, LogMask::ADMIN, false, "Log in module STUN disabled for type: admin"},
      {0x107, 0x3000, true, "Log in module STUN enabled for type: ????"},
      {0x107, LogMask::WARN, true, nullptr},
      {0x107, LogMask::THRD, false, nullptr},
  };
  for (const Case& c : cases) {
    test::ScopedCaptureLog cap;
    setMask(Log::STUN, c.old);
    if (c.enable) {
      Log::enableEnum(Log::STUN, c.level, "some/dir/caller.cpp", 321);
    } else {
      Log::disableEnum(Log::STUN, c.level, "some/dir/caller.cpp", 321);
    }
    // Entries arrive in order, so once the marker is there, a report made before it must be there
    // too. That is what lets the null rows prove that nothing was reported.
    TLOG_WARN << "marker";
    ASSERT_TRUE(cap->waitFor("marker"));
    std::vector<test::CaptureLog::Line> lines = cap->lines();
    if (!c.report) {
      EXPECT_EQ(lines.size(), 1u) << lines.front().text;
      continue;
    }
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].level, LogMask::INFO);
    // The module is padded on the left to 10 characters and the level on the right to 5, and the
    // directory is cut from the caller's path.
    EXPECT_NE(lines[0].text.find("[_______LOG,info_] caller.cpp(321): "), std::string::npos) << lines[0].text;
    // The prefix takes 76 characters, so the message itself starts at index 76.
    EXPECT_EQ(lines[0].text.substr(76), c.report);
  }
}

TEST(LogImplChange, NoReportWhileLogHasNoInfo) {
  test::ScopedCaptureLog cap;
  // Takes LOG from 0x10F to 0x107. This change goes unreported as well, because info is already
  // off when its own report would be logged, which leaves the marker as the one line to count.
  Log::disableEnum(Log::LOG, LogMask::INFO, __FILE__, __LINE__);
  Log::enableEnum(Log::STUN, LogMask::DBG, __FILE__, __LINE__);
  TLOG_WARN << "marker";
  ASSERT_TRUE(cap->waitFor("marker"));
  EXPECT_EQ(maskOf(Log::STUN), 0x11Fu);
  EXPECT_EQ(cap->lines().size(), 1u);
}

// A module matches when its name, ignoring case, starts the given text, so STUNTEST finds STUN.
// The reverse does not hold: co starts CONFIG and CONNECTION but finds nothing. APP also starts
// app_test, yet APP_TEST must win there.
TEST(LogImplFind, NamesTheRangeOfAModuleText) {
  test::ScopedCaptureLog cap;
  boost::shared_ptr<LogImpl> impl = currentLogImpl();
  ASSERT_TRUE(impl);
  LogMask* records = detail::g_logRecords;
  struct Case {
    const char* module;
    const char* level;
    // first and end form a half-open range of table positions. For the star it starts at DEFAULT
    // and so leaves out CONFIG and LOG.
    int first;  // -1: null
    int end;
    LogMask::log_t parsed;
  };
  const Case cases[] = {
      {"*", "debug", Log::DEFAULT, Log::MODULE_COUNT, 0x10},
      {"stun", "info", Log::STUN, Log::STUN + 1, 0x8},
      {"Stun", "INFO", Log::STUN, Log::STUN + 1, 0x8},
      {"STUNTEST", "info", Log::STUN, Log::STUN + 1, 0x8},
      {"app_test", "info", Log::APP_TEST, Log::APP_TEST + 1, 0x8},
      {"app", "state", Log::APP, Log::APP + 1, 0x1000},
      {"connection", "info", Log::CONNECTION, Log::CONNECTION + 1, 0x8},
      {"config", "info", Log::CONFIG, Log::CONFIG + 1, 0x8},
      {"co", "info", -1, 0, 0},
      {"", "info", -1, 0, 0},
      {"stun", "forcd", -1, 0, 0},
      {"nomodule", "info", -1, 0, 0},
  };
  for (const Case& c : cases) {
    LogMask::log_t parsed = 0;
    LogMask* end = nullptr;
    LogMask* first = impl->find(c.module, c.level, &parsed, &end);
    // On failure the null result is all that counts; end and parsed are not looked at.
    if (c.first < 0) {
      EXPECT_EQ(first, nullptr) << c.module << " " << c.level;
      continue;
    }
    EXPECT_EQ(first, records + c.first) << c.module;
    EXPECT_EQ(end, records + c.end) << c.module;
    EXPECT_EQ(parsed, c.parsed) << c.module;
  }
}

// The text is split at a separator into module and level, and a !, ~ or - in front of the level
// turns the action round. In stun--info the first dash separates and the second inverts, which
// takes 0x11F to 0x107. An inverted disable enables: stun.!debug through disableString takes 0x107
// to 0x11F.
TEST(LogChangeText, EverySeparatorAndInversion) {
  struct Case {
    const char* text;
    bool viaDisable;  // applied with disableString instead of enableString
    uint32_t before;
    uint32_t after;
  };
  const Case cases[] = {
      {"stun.debug", false, 0x107, 0x11F},  {"Stun.Debug", false, 0x107, 0x11F},
      {"STUN.DEBUG", false, 0x107, 0x11F},  {"stun/debug", false, 0x107, 0x11F},
      {"stun_debug", false, 0x107, 0x11F},  {"stun-debug", false, 0x107, 0x11F},
      {"stun+debug", false, 0x107, 0x11F},  {"stun|debug", false, 0x107, 0x11F},
      {"stun&debug", false, 0x107, 0x11F},  {"stun.!info", false, 0x11F, 0x107},
      {"stun.~info", false, 0x11F, 0x107},  {"stun.-info", false, 0x11F, 0x107},
      {"stun-!info", false, 0x11F, 0x107},  {"stun--info", false, 0x11F, 0x107},
      {"stun.warning", false, 0x11F, 0x107}, {"stun.verb1", false, 0x107, 0x4107},
      {"stuntest.debug", false, 0x107, 0x11F}, {"stun.debug", true, 0x11F, 0x10F},
      {"stun.!debug", true, 0x107, 0x11F},  {"stun.!all", false, 0x107, 0},
      {"stun.all", false, 0x107, 0xFFFFFFFF},
  };
  for (const Case& c : cases) {
    test::ScopedCaptureLog cap;
    setMask(Log::STUN, c.before);
    if (c.viaDisable) {
      Log::disableString(c.text, __FILE__, __LINE__);
    } else {
      Log::enableString(c.text, __FILE__, __LINE__);
    }
    EXPECT_EQ(maskOf(Log::STUN), c.after) << c.text;
    // Counted without this, an error line could still be on its way and the zero below would prove
    // nothing.
    ASSERT_TRUE(cap->flush());
    EXPECT_EQ(cap->count("invalid"), 0u) << c.text;
  }
}

// Text with no separator, or with no level behind it, is reported whole as one parameter. Text
// that splits but has an unknown module or level is reported as two parts with a blank between
// them; for .debug the module is empty, which leaves two blanks. In APP_TEST-debug the underscore
// splits first, so TEST-debug is taken for the level.
TEST(LogChangeText, InvalidTextsChangeNothingAndSaySo) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"stundebug", "Log enable parameter invalid: stundebug"},
      {"stun.", "Log enable parameter invalid: stun."},
      {"stun.!", "Log enable parameter invalid: stun.!"},
      {"", "Log enable parameter invalid: "},
      {"stun.forcd", "Log enable parameters invalid: stun forcd"},
      {"stun.none", "Log enable parameters invalid: stun none"},
      {"nomodule.debug", "Log enable parameters invalid: nomodule debug"},
      {".debug", "Log enable parameters invalid:  debug"},
      // '_' comes before '-' in the separator list.
      {"APP_TEST-debug", "Log enable parameters invalid: APP TEST-debug"},
  };
  for (const Case& c : cases) {
    test::ScopedCaptureLog cap;
    Log::enableString(c.text, __FILE__, __LINE__);
    TLOG_WARN << "marker";
    ASSERT_TRUE(cap->waitFor("marker"));
    std::vector<test::CaptureLog::Line> lines = cap->lines();
    ASSERT_EQ(lines.size(), 2u) << c.text;
    EXPECT_EQ(lines[0].level, LogMask::ERR);
    EXPECT_NE(lines[0].text.find("[_______LOG,error]"), std::string::npos);
    EXPECT_EQ(lines[0].text.substr(76), c.error);
    // Looks at the whole table, since a wrong match could have changed a module other than the one
    // in the text.
    for (int i = 0; i < Log::MODULE_COUNT; ++i) {
      EXPECT_EQ(maskOf(Log::module_t(i)), i <= Log::LOG ? 0x10Fu : 0x107u) << c.text;
    }
  }
}

TEST(LogChangeText, StarChangesEveryModuleButConfigAndLogWithOneReport) {
  test::ScopedCaptureLog cap;
  // Gives one module a category and more levels than the rest. Trace keeps its 0x1100 and yields
  // 0x193F, while the others go from 0x107 to 0x93F.
  setMask(Log::FRAMING, 0x111F);
  Log::enableString("*.trace", "x.cpp", 1);
  EXPECT_EQ(maskOf(Log::CONFIG), 0x10Fu);
  EXPECT_EQ(maskOf(Log::LOG), 0x10Fu);
  EXPECT_EQ(maskOf(Log::FRAMING), 0x193Fu);
  for (int i = Log::DEFAULT; i < Log::MODULE_COUNT; ++i) {
    if (i != Log::FRAMING) {
      EXPECT_EQ(maskOf(Log::module_t(i)), 0x93Fu) << i;
    }
  }
  // Reported even when nothing changes.
  Log::enableString("*.trace", "x.cpp", 2);
  Log::enableString("*.!all", "x.cpp", 3);
  for (int i = Log::DEFAULT; i < Log::MODULE_COUNT; ++i) EXPECT_EQ(maskOf(Log::module_t(i)), 0u) << i;
  EXPECT_EQ(maskOf(Log::LOG), 0x10Fu);
  // The marker has to go through LOG, which the star left at 0x10F. The mask of DEFAULT is 0 by
  // now, so a marker sent there would not arrive.
  TLOG_M(LOG, LogMask::INFO) << "marker";
  ASSERT_TRUE(cap->waitFor("marker"));
  EXPECT_EQ(cap->count("Log level in all modules set to: trace"), 2u);
  EXPECT_EQ(cap->count("Log in all modules disabled for type: all"), 1u);
  EXPECT_EQ(cap->count("Log level in module"), 0u);

  // By name, the two modules that the star skips can still be changed.
  Log::enableString("config.debug", __FILE__, __LINE__);
  Log::enableString("log.debug", __FILE__, __LINE__);
  EXPECT_EQ(maskOf(Log::CONFIG), 0x11Fu);
  EXPECT_EQ(maskOf(Log::LOG), 0x11Fu);
}

// Module and level come as separate arguments, so no separator is involved. State is 0x1000, which
// takes 0x107 to 0x1107 and back.
TEST(LogChangeText, String2AppliesModuleAndLevel) {
  test::ScopedCaptureLog cap;
  Log::enableString2("framing", "state", __FILE__, __LINE__);
  EXPECT_EQ(maskOf(Log::FRAMING), 0x1107u);
  Log::disableString2("framing", "state", __FILE__, __LINE__);
  EXPECT_EQ(maskOf(Log::FRAMING), 0x107u);
  Log::disableString2("framing", "bogus", __FILE__, __LINE__);
  EXPECT_TRUE(cap->waitFor("Log enable parameters invalid: framing bogus"));
  ASSERT_TRUE(cap->waitFor("Log in module FRAMING disabled for type: state"));
}

// A LogSetting copies the masks when it is made and, if built with true, puts them back when it is
// destroyed. Putting them back bypasses the reports per module, which the counts at the end prove.
TEST(LogSetting, SavesAndRestoresAllMasksWithoutChangeReports) {
  test::ScopedCaptureLog cap;
  {
    LogSetting saved(true);
    Log::enableString("stun.trace", __FILE__, __LINE__);
    Log::enableString("config.!info", __FILE__, __LINE__);
    EXPECT_EQ(maskOf(Log::STUN), 0x93Fu);
  }
  EXPECT_EQ(maskOf(Log::STUN), 0x107u);
  EXPECT_EQ(maskOf(Log::CONFIG), 0x10Fu);

  {
    LogSetting kept(false);
    Log::enableString("stun.debug", __FILE__, __LINE__);
  }
  EXPECT_EQ(maskOf(Log::STUN), 0x11Fu);  // not restored on destruction
  {
    LogSetting once(true);
    // Takes STUN from 0x11F to 0x10F, so that restore has something to undo.
    Log::enableString("stun.!debug", __FILE__, __LINE__);
    once.restore();
    EXPECT_EQ(maskOf(Log::STUN), 0x11Fu);
    setMask(Log::STUN, 0x101);
  }
  EXPECT_EQ(maskOf(Log::STUN), 0x101u);  // the explicit restore cleared restore-on-destroy

  TLOG_M(LOG, LogMask::INFO) << "marker";
  ASSERT_TRUE(cap->waitFor("marker"));
  // Three objects were made, hence three saves. The first restored on destruction and the third
  // through its explicit call, hence two restores.
  EXPECT_EQ(cap->count("Complete Logmask saved"), 3u);
  EXPECT_EQ(cap->count("Complete Logmask restored"), 2u);
  // Four explicit changes; the restores reported nothing.
  EXPECT_EQ(cap->count("Log level in module"), 4u);
}

TEST(LogSetting, MadeWhileStoppedSavesNothing) {
  test::ScopedCaptureLog cap;
  LogHandle::stop();
  LogSetting saved(true);
  LogHandle::start();
  Log::enableString("stun.debug", __FILE__, __LINE__);
  // Nothing was saved while the log was stopped, so this must leave the 0x11F set afterwards
  // alone.
  saved.restore();
  EXPECT_EQ(maskOf(Log::STUN), 0x11Fu);
}

TEST(LogDumpMasks, OneLinePerModuleWhenDefaultHasInfo) {
  test::ScopedCaptureLog cap;
  // DEFAULT starts at 0x107, without info, so this first dump yields no line.
  Log::dumpMasks();
  TLOG_WARN << "marker";
  ASSERT_TRUE(cap->waitFor("marker"));
  EXPECT_EQ(cap->lines().size(), 1u);

  Log::enableEnum(Log::DEFAULT, LogMask::INFO, __FILE__, __LINE__);
  Log::enableEnum(Log::STUN, LogMask::STATE, __FILE__, __LINE__);
  Log::dumpMasks();
  // API is the last module, so its line means that the whole dump has arrived.
  ASSERT_TRUE(cap->waitFor("       API @ 0x"));
  std::vector<std::string> dumped;
  for (const test::CaptureLog::Line& l : cap->lines()) {
    // The capture also holds the reports of the two mask changes above; this text keeps them out.
    if (l.text.find(" @ 0x") != std::string::npos) dumped.push_back(l.text.substr(76));
  }
  ASSERT_EQ(dumped.size(), size_t(Log::MODULE_COUNT));
  for (int i = 0; i < Log::MODULE_COUNT; ++i) {
    std::ostringstream want;
    // setw holds for the name alone, while hex stays on for both the address and the mask.
    want << std::setw(10) << record(Log::module_t(i)).moduleName << " @ 0x" << std::hex
         << reinterpret_cast<uintptr_t>(&record(Log::module_t(i))) << ": 0x" << maskOf(Log::module_t(i));
    EXPECT_EQ(dumped[i], want.str());
  }
  EXPECT_NE(dumped[Log::STUN].find("      STUN @ 0x"), std::string::npos);
  // The last 8 characters hold the mask, 0x107 plus state (0x1000). For DEFAULT 7 are enough, as
  // 0x10f is one digit shorter.
  EXPECT_EQ(dumped[Log::STUN].substr(dumped[Log::STUN].size() - 8), ": 0x1107");
  EXPECT_EQ(dumped[Log::DEFAULT].substr(dumped[Log::DEFAULT].size() - 7), ": 0x10f");
}

TEST(LogStopped, MaskOperationsDoNothingAndChangesAreLostOnRestart) {
  test::ScopedCaptureLog cap;
  Log::enableString("stun.debug", __FILE__, __LINE__);
  EXPECT_TRUE(Log::enabled(Log::STUN, LogMask::DBG));
  LogHandle::stop();
  // The record still holds the error bit, but without a running log no level counts as enabled,
  // and the calls below may not touch a mask.
  EXPECT_FALSE(Log::enabled(Log::STUN, LogMask::ERR));
  EXPECT_FALSE(Log::enableEnum(Log::STUN, LogMask::WARN, __FILE__, __LINE__));
  EXPECT_FALSE(Log::disableEnum(Log::STUN, LogMask::WARN, __FILE__, __LINE__));
  EXPECT_FALSE(trelk_log_handle.enable(LogMask::WARN, __FILE__, __LINE__));
  Log::enableString("stun.trace", __FILE__, __LINE__);
  EXPECT_EQ(maskOf(Log::STUN), 0x11Fu);
  LogMask::log_t level = 0;
  EXPECT_TRUE(Log::convert("info", &level));  // works at any time
  LogHandle::start();
  EXPECT_EQ(maskOf(Log::STUN), 0x107u);
  // The result tells whether the level was on before: warn is part of the default 0x107, info is
  // not. While the log was stopped the same call gave false.
  EXPECT_TRUE(trelk_log_handle.enable(LogMask::WARN, __FILE__, __LINE__));
  EXPECT_FALSE(trelk_log_handle.disable(LogMask::INFO, __FILE__, __LINE__));
}

}  // namespace
}  // namespace trelk
