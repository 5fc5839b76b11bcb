#include "app/client/impl/magic/magic_context.h"

#include "app/client/impl/magic/magic_command.h"
#include "app/client/impl/magic/magic_context_impl.h"
#include "base/configuration.h"
#include "util/http_utils.h"

namespace trelk {

MagicContext::MagicContext(const std::string& url, boost::shared_ptr<DataChunk>& chunk,
                           PostDataReceiverInterface* receiver, std::shared_ptr<SessionInterface> session, bool hosted,
                           const MagicRequestHeaders* headers)
    : impl_(new MagicContextImpl(url, chunk, receiver, std::move(session), hosted, this, headers)) {}

MagicContext::~MagicContext() = default;

bool MagicContext::writeDocument(const std::string& document, const std::string& mimeType) {
  return impl_->writeDocument(document, mimeType);
}

void MagicContext::handleError(int event, const std::string& detail, const std::string& email, const std::string& url) {
  impl_->handleError(event, detail, email, url);
}

void MagicContext::redirect(const std::string& url) { impl_->redirect(url); }

bool MagicContext::readMimeObjectToContext(const std::string& sourceDir, const std::string& relativePath) {
  return impl_->readMimeObjectToContext(sourceDir, relativePath);
}

MagicParameters& MagicContext::params() { return impl_->params(); }
std::string MagicContext::getUrl() { return impl_->getUrl(); }
void MagicContext::setUrl(const std::string& url) { impl_->setUrl(url); }
std::shared_ptr<SessionInterface> MagicContext::trelkSession() { return impl_->trelkSession(); }
PostDataReceiverInterface* MagicContext::getPostDataReceiver() { return impl_->getPostDataReceiver(); }
std::string MagicContext::magicPrefix() { return impl_->magicPrefix(); }

std::string MagicContext::magicPrefix(const std::string& url) {
  return magicPrefix(url, MagicCommand::isHostedMagic(url));
}

std::string MagicContext::magicPrefix(const std::string& url, bool hosted) {
  std::string scheme;
  std::string host;
  unsigned short port = 0;
  if (!HttpUtils::splitUrl(url, &scheme, &host, &port, nullptr, nullptr, nullptr, 0)) {
    return Configuration::instance->urlScheme(false) + "://" + Configuration::instance->magicHostName(false);
  }
  if (hosted) return scheme + "://" + host + ":" + std::to_string(port) + "/trelk/hosted_plugin";
  return scheme + "://" + Configuration::instance->magicHostName(false);
}

bool MagicContext::isFromOwnPage() { return impl_->isFromOwnPage(); }
bool MagicContext::getSessionId(std::string& id) { return impl_->getSessionId(id); }
bool MagicContext::startOrJoinSession() { return impl_->startOrJoinSession(); }

std::string MagicContext::getSessionPropagationString(const std::map<std::string, std::string>* extra) {
  return impl_->getSessionPropagationString(extra);
}

void MagicContext::writeBuffer(boost::shared_ptr<DataChunk> chunk, const std::string& mimeType) {
  impl_->writeBuffer(std::move(chunk), mimeType);
}

void MagicContext::setMimeType(const std::string& mimeType) { impl_->setMimeType(mimeType); }
bool MagicContext::getMimeType(std::string& out) { return impl_->getMimeType(out); }
bool MagicContext::skinMissing() const { return impl_->skinMissing(); }

bool MagicContext::isValidUserPath(const std::string& path) {
  return !path.empty() && path[0] != '/' && path.find("..") == std::string::npos;
}

Json::Value MagicContext::handleErrorJson(int event, const std::string& detail, const std::string& email,
                                          const std::string& url) {
  return impl_->handleErrorJson(event, detail, email, url);
}

bool MagicContext::readTemplateFile(const std::string& name, std::string& out) {
  return impl_->readTemplateFile(name, out);
}

bool MagicContext::getBasestation(std::string& host) { return impl_->getBasestation(host); }
void MagicContext::renderPluginTemplate(const std::string& name) { impl_->renderPluginTemplate(name); }
bool MagicContext::readPluginImageFileToContext(const std::string& name) {
  return impl_->readPluginImageFileToContext(name);
}
bool MagicContext::getSkinBundleSourceDir(const std::string& skin, std::string& dir) {
  return MagicContextImpl::getSkinBundleSourceDir(skin, dir);
}
bool MagicContext::getDefaultHtmlDdAsFileUrl(const std::string& url, std::string& fileUrl) {
  return MagicContextImpl::getDefaultHtmlDdAsFileUrl(url, fileUrl);
}

bool MagicContext::qualifySkinFileName(const std::string& skin, const std::string& relative, std::string& path,
                                       std::string* skinDir) {
  return MagicContextImpl::qualifySkinFileName(skin, relative, path, skinDir);
}

}  // namespace trelk
