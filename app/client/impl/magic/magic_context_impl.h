#pragma once
// The implementation behind MagicContext (see there for the contracts). The recursive lock
// guards the URL, the answer and the web UI session id: rendering an error re-enters
// writeDocument on the same thread. The parameters are the request thread's and unlocked.
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>
#include <json/value.h>

#include "app/client/impl/magic/magic_parameters.h"

class DataChunk;
class PostDataReceiverInterface;

namespace trelk {

class MagicContext;
class SessionInterface;

class MagicContextImpl {
 public:
  // The default skin, and the fallback for every file another skin lacks.
  static constexpr const char* kDefaultSkin = "trelk";
  // Longest accepted "callback" parameter (a script name path).
  static constexpr size_t kMaxCallbackLength = 128;

  MagicContextImpl(const std::string& url, boost::shared_ptr<DataChunk>& chunk, PostDataReceiverInterface* receiver,
                   std::shared_ptr<SessionInterface> session, bool hosted, MagicContext* outer,
                   const std::map<std::string, std::string>* headers = nullptr);
  virtual ~MagicContextImpl();
  MagicContextImpl(const MagicContextImpl&) = delete;
  MagicContextImpl& operator=(const MagicContextImpl&) = delete;

  virtual bool writeDocument(const std::string& document, const std::string& mimeType);
  virtual void handleError(int event, const std::string& detail, const std::string& email, const std::string& url);
  virtual void renderJSONError(int event, std::string header, std::string body, const std::string& detail);
  virtual void redirect(const std::string& url);
  virtual bool readMimeObjectToContext(const std::string& sourceDir, const std::string& relativePath);
  virtual MagicParameters& params() { return params_; }

  std::string getUrl();
  void setUrl(const std::string& url);
  std::shared_ptr<SessionInterface> trelkSession() { return session_; }
  PostDataReceiverInterface* getPostDataReceiver() { return receiver_; }
  std::string magicPrefix();
  bool isFromOwnPage();
  bool getSessionId(std::string& id);
  bool startOrJoinSession();
  std::string getSessionPropagationString(const std::map<std::string, std::string>* extra);
  void writeBuffer(boost::shared_ptr<DataChunk> chunk, const std::string& mimeType);
  void setMimeType(const std::string& mimeType);
  bool getMimeType(std::string& out);
  bool skinMissing() const { return skinMissing_; }
  Json::Value handleErrorJson(int event, const std::string& detail, const std::string& email, const std::string& url);

  // Adds the query's parameters (values URL-decoded) to `parameters`.
  static void parseQueryString(const std::string& url, MagicParameters& parameters);
  static Json::Value renderJSONErrorValue(int event, const std::string& header, const std::string& body,
                                          const std::string& detail);
  // Letters, digits, '_' and '$' in names that do not begin with a digit, joined by single dots,
  // at most kMaxCallbackLength bytes: a name a JSONP answer may call, never script code.
  static bool isScriptNamePath(const std::string& text);

  // --- skins (magic_context_skin.cpp)
  bool readTemplateFile(const std::string& name, std::string& out);
  bool getBasestation(std::string& host);
  void renderPluginTemplate(const std::string& name);
  // The request's skin: its URL's scheme when that is a safe bundle name, else the configured
  // scheme (with a warning).
  std::string skinName();
  // "images/" + name of the request's skin (else the default skin) as the answer, with its mime
  // type; see MagicContext.
  bool readPluginImageFileToContext(const std::string& name);
  // The qualified name of `relative` in `skin`, else in the default skin, installing either
  // skin's bundle when it lacks the file; false (out emptied) when neither then holds it. A file
  // is looked for only while no install of its skin unpacks (it waits for one that does).
  bool prepareSkinFile(const std::string& skin, const std::string& relative, std::string& qualified);
  bool prepareSkinFile(const std::string& skin, const std::string& relative);
  // The installed folder of whichever of the two skins holds the file.
  bool findSkinRoot(const std::string& skin, const std::string& relative, std::string& skinDir);
  // The skin's "templates/version.tpt" exists.
  bool isSkinInstalled(const std::string& skin);
  // Qualifies the name; whether such a file (of any kind) exists.
  bool qualifyAndCheckSkinFile(const std::string& skin, const std::string& relative, std::string& qualified);
  // As qualifyAndCheckSkinFile, installing the skin's bundle once when the file is missing.
  bool ensureSkinContentFileExists(const std::string& skin, const std::string& relative, std::string& qualified);
  // Installs the skin's "skin.zip" from its bundle source folder into the user data directory
  // (not forced: the install history may skip it). False when there is no bundle or it fails.
  bool installPluginBundle(const std::string& skin);
  // The skin's bundle path (source folder + "/skin.zip"); findBundle also needs it to exist.
  bool findBundle(const std::string& skin, std::string& path);
  static bool getSourceSkinPath(const std::string& skin, std::string& path);
  static bool qualifySkinFileName(const std::string& skin, const std::string& relative, std::string& path,
                                  std::string* skinDir);
  // The folder holding the skin's bundles: skinBundleDirOverride when set, else
  // <resource dir>/<skinsDir>/<skin>, the resource dir being the one holding "skins/trelk/skin.zip".
  static bool getSkinBundleSourceDir(const std::string& skin, std::string& dir);
  // The skin's installed folder, as the skin's bundle descriptor names it.
  static bool getSpecificTargetSkinDir(const std::string& skin, std::string& dir);
  // "file://" + the default HTML driver bundle of the URL's skin, when that file exists.
  static bool getDefaultHtmlDdAsFileUrl(const std::string& url, std::string& fileUrl);

 private:
  // The error answer's common part: support link, e-mail fallback, title and body; logged.
  void describeError(int event, const std::string& detail, const std::string& email, std::string& header,
                     std::string& body);
  // `origin` (an Origin header, or a Referer, whose path is ignored) is one of the origins of
  // isFromOwnPage.
  bool isOwnOrigin(const std::string& origin);
  // The document with the session key and the secret parameters' values masked, for the log.
  std::string maskSecrets(const std::string& document);

  std::string url_;
  boost::shared_ptr<DataChunk>& chunk_;
  PostDataReceiverInterface* receiver_;
  MagicParameters params_;
  std::string mimeType_;
  bool mimeTypeSet_ = false;
  // A page was asked for while no skin is installed and no bundle of the default skin is found.
  bool skinMissing_ = false;
  std::shared_ptr<SessionInterface> session_;
  MagicContext* outer_;
  std::string sessionId_;
  const bool hasHeaders_;
  std::map<std::string, std::string> headers_;
  std::recursive_mutex lock_;
};

}  // namespace trelk
