#pragma once
// The context of one web UI request: its URL and parameters, its web UI session, and the answer
// the command writes (a document with its mime type, a redirect, an error page or JSON error,
// or a file of a skin). A facade over MagicContextImpl; the slot order of the virtual
// operations is fixed, since device-request code built apart calls through it.
//
// A context belongs to the request's thread; it lives while the command runs.
#include <map>
#include <memory>
#include <string>

#include <boost/shared_ptr.hpp>
#include <json/value.h>

class DataChunk;
class PostDataReceiverInterface;

namespace trelk {

class MagicContextImpl;
class MagicParameters;
class SessionInterface;

// The HTTP headers of a request as its host received them, names in lower case.
typedef std::map<std::string, std::string> MagicRequestHeaders;

class MagicContext {
 public:
  // Parses the URL's query and the form body (when the receiver holds one) into the
  // parameters and joins the web UI session that "_session_id" names. `chunk` is the caller's:
  // an answer replaces what it points to. `receiver` is not owned and may be null; `session`
  // may be empty (a context made for an error document). `headers` (not owned, may be null) are
  // the request's HTTP headers; null when the host gave none.
  MagicContext(const std::string& url, boost::shared_ptr<DataChunk>& chunk, PostDataReceiverInterface* receiver,
               std::shared_ptr<SessionInterface> session, bool hosted, const MagicRequestHeaders* headers = nullptr);
  virtual ~MagicContext();
  MagicContext(const MagicContext&) = delete;
  MagicContext& operator=(const MagicContext&) = delete;

  // Answers with the document (one chunk of exactly its size) and its mime type; replaces an
  // earlier answer. Always true.
  virtual bool writeDocument(const std::string& document, const std::string& mimeType);
  // Answers with the error for an event code: NOT_LOGGED_IN redirects to the login form; a
  // request whose path (the detail's when it is a URL, else the request URL's) ends ".json" gets
  // a JSON error object; anything else the skin's "error.tpt". An empty e-mail takes the
  // session's last used one.
  virtual void handleError(int event, const std::string& detail, const std::string& email, const std::string& url);
  // Answers with the skin's "redirect.tpt", its "_url" parameter set to `url`.
  virtual void redirect(const std::string& url);
  // Answers with the file sourceDir/relativePath and the mime type of its extension. False, no
  // answer written, for an empty source folder, a relative path that is empty, absolute or holds
  // "..", a folder, an empty or unreadable file or one without extension; true with the error
  // page as the answer for a missing file (FILE_NOT_FOUND) and an unsupported extension
  // (UNSUPPORTED_OBJECT_TYPE); true with the file as the answer otherwise.
  virtual bool readMimeObjectToContext(const std::string& sourceDir, const std::string& relativePath);
  virtual MagicParameters& params();

  // The request URL; with a web UI session, the URL without its query and with the session's
  // propagation query instead.
  std::string getUrl();
  // Replaces the request URL (the parameters stay as parsed).
  void setUrl(const std::string& url);
  std::shared_ptr<SessionInterface> trelkSession();
  PostDataReceiverInterface* getPostDataReceiver();

  // The web UI prefix of the request: hosted while "_hosted_plugin" is set.
  std::string magicPrefix();
  // The prefix of `url`, hosted when it is a hosted web UI URL; the configured scheme and web UI
  // host for a URL that does not split.
  static std::string magicPrefix(const std::string& url);
  static std::string magicPrefix(const std::string& url, bool hosted);

  // The request proves that it comes from a page the engine serves: it carries the session's key
  // (parameter "session_key"), or its Origin header (else, without one, its Referer) names the
  // request URL's own origin, a loopback "http" origin of the Host header, or an origin under the
  // engine's scheme (its own pages and the device pages it serves). A request whose host gave no
  // headers is the host's own and proves it too.
  bool isFromOwnPage();

  bool getSessionId(std::string& id);
  // Makes sure the request has a web UI session; false only when no id could be made.
  bool startOrJoinSession();
  // "?_session_id=" + id (empty without a session), then "&name=value" (value percent-encoded)
  // for each extra pair in name order.
  std::string getSessionPropagationString(const std::map<std::string, std::string>* extra = nullptr);

  // Answers with a ready chunk.
  void writeBuffer(boost::shared_ptr<DataChunk> chunk, const std::string& mimeType);
  void setMimeType(const std::string& mimeType);
  // False, `out` untouched, while no answer's mime type was set.
  bool getMimeType(std::string& out);
  // True once a page was asked for while no skin at all could be found (none installed, no
  // bundle of the default skin): the request fails instead of answering the template error page.
  bool skinMissing() const;

  // A path from a request that may name a file below a skin: not empty, not beginning with
  // '/', and holding no "..".
  static bool isValidUserPath(const std::string& path);
  // The JSON error value of handleError, answering nothing (NOT_LOGGED_IN is no exception).
  Json::Value handleErrorJson(int event, const std::string& detail, const std::string& email, const std::string& url);

  // --- skins: each request's skin is named by its URL's scheme, "trelk" is the default and the
  // fallback for every file a skin lacks.

  // "templates/" + name of the request's skin, read whole, without the blanks, tabs, CRs and LFs
  // around it. False when the file is in neither skin or cannot be read.
  bool readTemplateFile(const std::string& name, std::string& out);
  // The portal host the skin names ("basestation.txt").
  bool getBasestation(std::string& host);
  // Renders "templates/" + name of the request's skin as a page into the answer; a template in
  // neither skin answers with the template error page.
  void renderPluginTemplate(const std::string& name);
  // Answers with "images/" + name of the request's skin, else of the default skin (a skin lacking
  // it is installed from its bundle first), as readMimeObjectToContext does. False, no answer,
  // for a name that is empty, absolute or holds ".."; a missing image answers FILE_NOT_FOUND, true.
  bool readPluginImageFileToContext(const std::string& name);
  // <user data>/skins/<skin>/<relative>, and the skin's folder when asked. False only when the
  // user data directory cannot be resolved. Checks no existence.
  static bool qualifySkinFileName(const std::string& skin, const std::string& relative, std::string& path,
                                  std::string* skinDir = nullptr);
  // The folder holding the skin's bundles ("skin.zip", "default_html_dd.zip"):
  // skinBundleDirOverride when set (for every skin), else <resources>/<skinsDir>/<skin>. False
  // when the static resource directory cannot be found.
  static bool getSkinBundleSourceDir(const std::string& skin, std::string& dir);
  // "file://" + <bundle source folder of the URL's skin>/default_html_dd.zip when that file exists;
  // false for a URL without a scheme (or one that is no plain folder name) and a missing file.
  static bool getDefaultHtmlDdAsFileUrl(const std::string& url, std::string& fileUrl);

 private:
  std::unique_ptr<MagicContextImpl> impl_;
};

}  // namespace trelk
