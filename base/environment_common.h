#pragma once
// The engine's view of the platform and of its own files: the user data directory, the folder of
// the static resources, the loaded module's folder, the user interface language, the user agent
// and private file modes. The platform variants derive from CommonEnvironment.
#include <mutex>
#include <string>

namespace trelk {

class CommonEnvironment {
 public:
  CommonEnvironment() = default;
  virtual ~CommonEnvironment();
  CommonEnvironment(const CommonEnvironment&) = delete;
  CommonEnvironment& operator=(const CommonEnvironment&) = delete;

  // The user data directory, made when missing: the override when one is set (false when it
  // cannot be used), else the hidden folder named after `name` in the user's home. False leaves
  // `dir` unchanged.
  virtual bool getTrelkUserDataDir(std::string& dir, const std::string& name) = 0;
  // The folder that holds `resource` (a relative path): the override when set, else the module
  // folder, its ../share/trelk, the engine build's share/trelk, the installed
  // <prefix>/share/trelk, then the user data directory. False leaves `dir` unchanged.
  virtual bool getResourceDir(std::string& dir, const std::string& resource);
  // As getResourceDir, for a resource that may well be missing (an optional default): a miss is
  // traced, not logged as an error.
  bool findResourceDir(std::string& dir, const std::string& resource);
  // The platform string, a blank when it is not empty, then the OS string.
  virtual std::string getPlatformDisplayName();
  // The folder of the loaded module; true once computed, even when it came out empty.
  virtual bool getModulePath(std::string& dir) = 0;
  virtual std::string getOsString() = 0;
  virtual std::string getPlatformString() = 0;
  // Owner read and write only; false (logged) when the mode cannot be set.
  virtual bool makeFilePrivate(const std::string& path) = 0;
  // The user's language file unless a language was forced, else the set system language, else "en".
  virtual std::string getLanguageSetting();
  // The module's file as the dynamic loader named it at load time; empty when unknown.
  virtual std::string getDynLibPath() = 0;
  virtual std::string findModulePath() = 0;

  void setTrelkUserDataDir(const std::string& dir);
  // An empty text clears the override.
  void setStaticResourceDir(const std::string& dir);
  void setSystemLanguage(const std::string& lang);
  // As setSystemLanguage, and the user's language file is no longer consulted.
  void forceSystemLanguage(const std::string& lang);
  void setUserAgent(const std::string& agent);
  std::string getUserAgent() const;

  // The process's current working directory; empty when it cannot be read.
  std::string pwd();
  // Module folder + "/" + the configured template (image) folder; false without a module path.
  bool getTemplateDirectory(std::string& dir);
  bool getImageDirectory(std::string& dir);

  // True when `dir` is a directory or was made with its missing parents; the reason for false
  // goes to the standard error stream.
  static bool ensureDirExists(const std::string& dir);
  // A set override becomes `dir` when it is, or can be made, a directory. False for an empty
  // override, and (logged, `dir` unchanged) for one that cannot be used.
  bool overrule(std::string& override, std::string& dir);
  // `name` in the user data directory, else directly in the resource folder that holds "devices".
  bool findUserOrDeviceFile(std::string& path, std::string name);
  // True and `path` = dir + "/" + name when that entry exists; else `path` unchanged.
  bool findFile(std::string& path, std::string dir, std::string name);
  // The first word of "language.txt" in the user data directory.
  bool readUserLanguagePref(std::string& lang);

 protected:
  std::string userDataDirOverride() const;
  std::string staticResourceDirOverride() const;

 private:
  bool searchResourceDir(std::string& dir, const std::string& resource, bool missIsError);

  // The setters may run on an option call while engine threads read; values leave as copies.
  mutable std::mutex mutex_;
  std::string userDataDirOverride_;
  std::string systemLanguage_;
  std::string staticResourceDirOverride_;
  bool languageForced_ = false;
  std::string userAgent_;
};

}  // namespace trelk
