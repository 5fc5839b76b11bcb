#pragma once
// The base of every web UI command: the URL path it is registered under, its help text, its
// skin template and the parameters it cannot run without.
#include <cstdint>
#include <string>
#include <vector>

namespace trelk {

class MagicContext;

class MagicCommand {
 public:
  // Who may run a command: any request, or only one from the engine's own pages
  // (MagicContext::isFromOwnPage): a command that answers with session data or changes state.
  enum class Access { kAny, kOwnPages };

  // The prefix of a hosted web UI path, followed by the command path.
  static constexpr const char* kHostedPrefix = "/trelk/hosted_plugin/";

  // No path, description or template, shown in help, no mandatory parameters: the form of the
  // device-request controller.
  MagicCommand() = default;
  MagicCommand(const std::string& path, const std::string& description, const std::string& templateName,
               bool hideInHelp);
  virtual ~MagicCommand();
  MagicCommand(const MagicCommand&) = delete;
  MagicCommand& operator=(const MagicCommand&) = delete;

  // True when the command produced an answer in the context (a document, a redirect or an error).
  virtual bool execute(MagicContext& ctx) = 0;

  // The URL's path (no query or fragment, trailing '/' removed) begins with kHostedPrefix,
  // compared exactly. False for a URL that does not split.
  static bool isHostedMagic(const std::string& url);
  // The URL's host equals the configured web UI host name exactly. False for a URL that does
  // not split.
  static bool isMagic(const std::string& url);

  const std::string& path() const { return path_; }
  const std::string& description() const { return description_; }
  const std::string& templateName() const { return templateName_; }
  bool hideInHelp() const { return hideInHelp_; }
  Access access() const { return access_; }
  void setAccess(Access access) { access_ = access; }
  const std::vector<std::string>& mandatoryParameters() const { return mandatory_; }
  void setNewTemplate(const std::string& name) { templateName_ = name; }

  // Renders the command's template into the context's answer; always true.
  bool render(MagicContext& ctx);
  // Every mandatory name is a simple parameter; at the first one missing, answers with the
  // error of MISSING_PARAMETERS (the name as its detail) and returns false.
  bool validateMandatoryInput(MagicContext& ctx);
  // The same check, only reporting: MISSING_PARAMETERS and the name.
  bool validateMandatoryInput(MagicContext& ctx, int& code, std::string& name);
  // As above, then EMPTY_PARAMETER for the first mandatory parameter whose value is empty.
  bool validateMandatoryInputNoEmptyParams(MagicContext& ctx, int& code, std::string& name);
  // The simple parameter `name` as an unsigned 16-bit decimal with an optional '+' or '-' (a
  // '-' negates modulo 65536). Otherwise logs "Bad port number input: " and the reason, answers
  // with INVALID_PORT_NUMBER and returns false, `port` untouched.
  bool readPortParameter(MagicContext& ctx, uint16_t& port, const std::string& name);

 protected:
  void addMandatoryParameter(const std::string& name) { mandatory_.push_back(name); }

 private:
  std::string path_;
  std::string description_;
  std::string templateName_;
  bool hideInHelp_ = false;
  Access access_ = Access::kAny;
  std::vector<std::string> mandatory_;
};

}  // namespace trelk
