#pragma once
// The parameters of one web UI request: simple name/value texts (query string, form fields,
// saved web UI session values and values set by commands), and the hashes and arrays that
// commands hand to templates. Every simple parameter becomes a template symbol. Not locked: a
// request's parameters belong to its thread.
#include <map>
#include <set>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace trelk {

class MagicParameters {
 public:
  typedef std::map<std::string, std::string> SimpleMap;
  typedef std::map<std::string, std::map<std::string, std::string>> HashMap;
  typedef std::map<std::string, std::vector<std::string>> ArrayMap;

  // Names whose values are secrets: never saved to a web UI session and masked in log lines.
  static constexpr const char* kPassword = "password";
  static constexpr const char* kSessionKey = "session_key";

  // Replaces the value; with `exclude` the name is also kept out of the web UI session.
  void set(const std::string& name, const std::string& value, bool exclude);
  void set(const std::string& name, const std::map<std::string, std::string>& hash);
  void set(const std::string& name, const std::vector<std::string>& array);
  // Erases the simple parameter (its exclusion stays).
  void remove(const std::string& name);

  // False, `out` untouched, when absent.
  bool get(const std::string& name, std::string& out) const;
  // The value; an absent name is inserted with the empty value first (isset is true after).
  std::string get(const std::string& name);
  // The value URL-decoded; empty when absent or when it does not decode. Inserts nothing.
  std::string getDecoded(const std::string& name) const;
  bool isset(const std::string& name) const;
  // Excluded by a set() with `exclude`, or one of the secret names above.
  bool isSessionExcludedParameter(const std::string& name) const;

  SimpleMap& getSimpleParameters() { return simple_; }
  const SimpleMap& getSimpleParameters() const { return simple_; }
  HashMap& getHashParameters() { return hashes_; }
  ArrayMap& getArrayParameters() { return arrays_; }

  // False with the first name that is not a simple parameter in `missing`.
  bool validatePresenceOf(const std::vector<std::string>& names, std::string& missing) const;
  // False with the first name whose value is empty in `empty`; a missing name is inserted empty
  // and reported.
  bool validateAllNonEmpty(const std::vector<std::string>& names, std::string& empty);
  // Adds each saved pair whose name is not yet present; present names keep their values.
  void merge(const boost::shared_ptr<const SimpleMap>& saved);

  // The URL with the values of the secret names in its query and a "user:password@" before its
  // host written as "****", for log lines.
  static std::string maskedUrl(const std::string& url);
  static bool isSecretName(const std::string& name);

 private:
  SimpleMap simple_;
  std::set<std::string> excluded_;
  HashMap hashes_;
  ArrayMap arrays_;
};

}  // namespace trelk
