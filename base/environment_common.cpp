/*
 * Finds the engine's files and settles the interface language and user agent, on top of the module
 * path, data directory and platform texts that a derived variant supplies. Values set by the host
 * sit behind one mutex and leave as copies, so the disk is searched without holding it. A resource
 * search obeys the override if one is set; otherwise it walks a fixed list of folders and ends at
 * the user data directory. The file and language lookups build on these searches.
 * Configuration::instance must exist before the lookups that take folder names from it.
 */
#include "base/environment_common.h"

#include <fstream>
#include <iostream>

#include <boost/filesystem.hpp>

#include "base/configuration.h"
#include "base/log.h"

namespace fs = boost::filesystem;

namespace trelk {

namespace {

// Only a missing entry is absent; an entry that cannot be examined counts as missing too.
bool entryExists(const fs::path& p) {
  // The error_code overload reports failure without throwing. The code itself is dropped because
  // the returned status already tells the cases apart. Links are followed, so a link whose target
  // is gone counts as missing.
  boost::system::error_code ec;
  return fs::exists(fs::status(p, ec));
}

// Gives category and number, for example "system:13" when Linux denies permission.
std::string errorText(const boost::system::error_code& ec) {
  return std::string(ec.category().name()) + ":" + std::to_string(ec.value());
}

const std::string& dataDirName() { return Configuration::instance->dataDir(false); }

#ifdef TRELK_BUILD_RESOURCE_DIR
const char kBuildResourceDir[] = TRELK_BUILD_RESOURCE_DIR;
#else
const char kBuildResourceDir[] = "";
#endif
#ifdef TRELK_INSTALLED_RESOURCE_DIR
const char kInstalledResourceDir[] = TRELK_INSTALLED_RESOURCE_DIR;
#else
const char kInstalledResourceDir[] = "";
#endif

}  // namespace

// True and `out` = dir when dir/resource exists.
static bool testStaticResourceDir(fs::path dir, std::string& out, const std::string& resource) {
  if (!entryExists(dir / resource)) return false;
  // Written on a hit alone, so a caller can pass its own output string for one candidate after
  // another and still keep the old value after a miss.
  out = dir.string();
  return true;
}

CommonEnvironment::~CommonEnvironment() = default;

void CommonEnvironment::setTrelkUserDataDir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  userDataDirOverride_ = dir;
}

void CommonEnvironment::setStaticResourceDir(const std::string& dir) {
  std::lock_guard<std::mutex> lock(mutex_);
  staticResourceDirOverride_ = dir;
}

void CommonEnvironment::setSystemLanguage(const std::string& lang) {
  std::lock_guard<std::mutex> lock(mutex_);
  systemLanguage_ = lang;
}

// Both fields change under one lock, so getLanguageSetting() sees them together. No method here
// clears the flag: a later setSystemLanguage() replaces the language, which then still wins over
// the user's file.
void CommonEnvironment::forceSystemLanguage(const std::string& lang) {
  std::lock_guard<std::mutex> lock(mutex_);
  systemLanguage_ = lang;
  languageForced_ = true;
}

void CommonEnvironment::setUserAgent(const std::string& agent) {
  std::lock_guard<std::mutex> lock(mutex_);
  userAgent_ = agent;
}

// The returned copy is made before the lock is released, so a setter on another thread cannot
// change it midway.
std::string CommonEnvironment::getUserAgent() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return userAgent_;
}

std::string CommonEnvironment::userDataDirOverride() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return userDataDirOverride_;
}

std::string CommonEnvironment::staticResourceDirOverride() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return staticResourceDirOverride_;
}

std::string CommonEnvironment::getPlatformDisplayName() {
  std::string name = getPlatformString();
  if (!name.empty()) name += " ";
  return name + getOsString();
}

std::string CommonEnvironment::pwd() {
  boost::system::error_code ec;
  fs::path p = fs::current_path(ec);
  return ec ? std::string() : p.string();
}

bool CommonEnvironment::getTemplateDirectory(std::string& dir) {
  std::string moduleDir;
  if (!getModulePath(moduleDir)) return false;
  dir = moduleDir + "/" + Configuration::instance->magicTemplateDir(false);
  return true;
}

bool CommonEnvironment::getImageDirectory(std::string& dir) {
  std::string moduleDir;
  if (!getModulePath(moduleDir)) return false;
  dir = moduleDir + "/" + Configuration::instance->magicImageDir(false);
  return true;
}

bool CommonEnvironment::ensureDirExists(const std::string& dir) {
  boost::system::error_code ec;
  const fs::file_status st = fs::status(dir, ec);
  if (fs::is_directory(st)) return true;
  // This test has to come before the one on `ec`, because a missing path sets `ec` as well; in the
  // other order a missing directory would be reported as an error instead of being made.
  if (st.type() == fs::file_not_found) {
    fs::create_directories(dir, ec);
    // The return value of create_directories is ignored on purpose: it is false too when someone
    // else made the directory in the meantime, which is fine here.
    if (!ec) return true;
    std::cerr << "Could not create Trelk directory " << dir << " (ec=" << errorText(ec) << ")" << std::endl;
    return false;
  }
  if (ec) {
    std::cerr << "An error occurred when stat'ing directory " << dir << ": " << errorText(ec) << std::endl;
    return false;
  }
  // What remains is an entry that exists and is not a directory, such as a plain file. It is left
  // alone and the user is asked to remove it.
  std::cerr << "Please remove file " << dir << ", it is in the way" << std::endl;
  return false;
}

bool CommonEnvironment::overrule(std::string& override, std::string& dir) {
  if (override.empty()) return false;
  if (!ensureDirExists(override)) {
    // The override comes from the host's start-up argument: a bad one is the caller's error to
    // report, never a reason to end the host process.
    TLOG_ERROR << "Home directory override " << override << " not valid";
    return false;
  }
  dir = override;
  return true;
}

bool CommonEnvironment::getResourceDir(std::string& dir, const std::string& resource) {
  return searchResourceDir(dir, resource, true);
}

bool CommonEnvironment::findResourceDir(std::string& dir, const std::string& resource) {
  return searchResourceDir(dir, resource, false);
}

bool CommonEnvironment::searchResourceDir(std::string& dir, const std::string& resource,
                                          bool missIsError) {
  std::string override = staticResourceDirOverride();
  // A set override ends the search: it has to be a usable directory and is made when missing, but
  // `resource` is not looked for in it and the other folders are not tried.
  if (!override.empty()) return overrule(override, dir);

  std::string moduleDir;
  if (!getModulePath(moduleDir)) {
    TLOG(missIsError ? LogMask::ERR : LogMask::TRACE)
        << "static resource dir not found (since module path wasn't found)";
    return false;
  }
  // A program built against the engine lives anywhere: after its own folders come the engine
  // build's resources and the installed ones.
  const fs::path candidates[] = {fs::path(moduleDir), fs::path(moduleDir + "/../share/trelk"),
                                 fs::path(kBuildResourceDir), fs::path(kInstalledResourceDir)};
  // List order is priority and the first hit wins. With the module in /opt/x/lib the second
  // candidate is /opt/x/lib/../share/trelk, which is returned with the ".." still in it.
  for (const fs::path& candidate : candidates) {
    // An empty path must be skipped: joined with `resource` it would be looked up relative to the
    // current working directory.
    if (!candidate.empty() && testStaticResourceDir(candidate, dir, resource)) {
      TLOG_TRACE << "static resource dir: " << candidate.string() << " contains " << resource;
      return true;
    }
  }
  std::string userDir;
  // Goes through `userDir` so that `dir` stays unchanged on a miss. Asking for the user data
  // directory creates it when missing, so even an unsuccessful search can leave a new folder
  // behind.
  if (getTrelkUserDataDir(userDir, dataDirName()) && testStaticResourceDir(userDir, dir, resource)) {
    TLOG_TRACE << "user home dir contains resource, falling back to this instead of static resource dir: " << userDir
               << " contains " << resource;
    return true;
  }
  TLOG(missIsError ? LogMask::ERR : LogMask::TRACE)
      << "static resource dir not found (" << moduleDir << " was base for the search for "
      << resource << ")";
  return false;
}

bool CommonEnvironment::findFile(std::string& path, std::string dir, std::string name) {
  std::string candidate = dir + "/" + name;
  if (!entryExists(candidate)) return false;
  path = candidate;
  return true;
}

bool CommonEnvironment::findUserOrDeviceFile(std::string& path, std::string name) {
  std::string dir;
  if (getTrelkUserDataDir(dir, dataDirName())) {
    TLOG_DEBUG << "searching in: " << dir;
    // The user's own file hides one of the same name in the resource folder; a miss here goes on
    // to that folder.
    if (findFile(path, dir, name)) return true;
  }
  std::string resourceDir;
  // "devices" serves to locate the folder; `name` is then looked up beside it, not inside it.
  if (findResourceDir(resourceDir, "devices")) {
    TLOG_DEBUG << "searching in: " << resourceDir;
    return findFile(path, resourceDir, name);
  }
  return false;
}

bool CommonEnvironment::readUserLanguagePref(std::string& lang) {
  std::string dir;
  if (!getTrelkUserDataDir(dir, dataDirName())) return false;
  const std::string path = dir + "/language.txt";
  if (!entryExists(path)) return false;
  std::ifstream in(path);
  if (!in.good()) return false;
  std::string word;
  // Extraction skips leading white space and stops at the next, so "  de rest" gives "de". It
  // fails for a file that is empty or all white space, and `lang` then keeps its value.
  if (!(in >> word)) {
    TLOG_ERROR << "Language file '" << path << "' is invalid";
    return false;
  }
  TLOG_TRACE << "Got user language pref: " << word;
  lang = word;
  return true;
}

std::string CommonEnvironment::getLanguageSetting() {
  bool forced;
  std::string system;
  {
    // The lock must end with this block: readUserLanguagePref() asks for the data directory
    // override, which locks the same non-recursive mutex.
    std::lock_guard<std::mutex> lock(mutex_);
    forced = languageForced_;
    system = systemLanguage_;
  }
  std::string lang;
  if (!forced && readUserLanguagePref(lang)) return lang;
  if (!system.empty()) {
    TLOG_TRACE << "Read explicitly set system language: " << system << " (this=" << static_cast<const void*>(this)
               << ")";
    return system;
  }
  // Reached with no system language set, even when an empty one was forced.
  return "en";
}

}  // namespace trelk
