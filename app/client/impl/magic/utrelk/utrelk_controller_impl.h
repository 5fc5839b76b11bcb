#pragma once
// The roads of the device-request controller, by request kind: call the device and render the
// answer, or render the form, a driver template, a static file or the query list, or the error
// page. Every operation returns what execute returns: true when the answer holds a document or
// an error page.
#include <memory>
#include <string>

#include "app/client/impl/utrelk/html_device_driver_descriptor.h"

namespace trelk {

class ConnectionFactory;
class MagicContext;
class RequestCompleteCommand;
class SessionInterface;
class UTrelkConnectionFactoryInterface;

class UTrelkControllerImpl {
 public:
  UTrelkControllerImpl(std::shared_ptr<SessionInterface> session,
                       std::shared_ptr<UTrelkConnectionFactoryInterface> utrelkConnectionFactory,
                       std::shared_ptr<ConnectionFactory> connectionFactory);

  bool execute(MagicContext& context);
  bool executeDeviceRequest(MagicContext& context);
  bool executeShowForm(MagicContext& context);
  bool executeShowTemplate(MagicContext& context);
  bool executeShowStaticData(MagicContext& context);
  bool executeShowQueryList(MagicContext& context);
  // The query list of the device alone, whatever the URL's path and query.
  bool executeShowDefaultPage(MagicContext& context);
  bool executeSimpleCommand(MagicContext& context,
                            const std::shared_ptr<RequestCompleteCommand>& command);
  // Runs the command once the device's driver is there (installed now when needed); without one
  // the error page.
  bool installGuirepAndExecCmdInThisThread(MagicContext& context,
                                           const std::shared_ptr<RequestCompleteCommand>& command);
  // The error page for the code with the message as detail; true.
  bool handleError(MagicContext& context, int code, const std::string& message);
  // The context URL without query and fragment (empty when it does not split).
  void stripParameters(MagicContext& context);
  // The context URL becomes the configured scheme, "://" and its host.
  void stripAllButHost(MagicContext& context);
  // `out` = scheme://host/path of `url`; false when it does not split.
  bool createTryAgainUrl(const std::string& url, std::string& out);

  const HtmlDeviceDriverDescriptorPtr& htmlDdDescriptor() const { return htmlDdDescriptor_; }

 private:
  std::shared_ptr<SessionInterface> session_;
  std::shared_ptr<ConnectionFactory> connectionFactory_;
  std::shared_ptr<UTrelkConnectionFactoryInterface> utrelkConnectionFactory_;
  // Of the device of the last classified request.
  HtmlDeviceDriverDescriptorPtr htmlDdDescriptor_;
};

}  // namespace trelk
