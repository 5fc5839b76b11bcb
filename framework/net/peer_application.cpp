#include "framework/net/peer_application.h"

#include <utility>

#include "base/log.h"

TRELK_LOG_REGISTER(APP)

namespace trelk {

PeerApplication::PeerApplication(const std::string& name, int /*unused*/, int workers,
                                 CallbackReceiver* callbackReceiver,
                                 const boost::shared_ptr<ControllerResolver>& resolver,
                                 std::shared_ptr<Clock> time)
    : Application(name, workers, callbackReceiver, std::move(time)), resolver_(resolver) {}

PeerApplication::~PeerApplication() = default;

bool PeerApplication::setCertificate(const std::shared_ptr<Certificate>& certificate) {
  if (!certificate) {
    TLOG_ERROR << "Application " << getName() << ": no certificate given";
    return false;
  }
  // A self-signed profile needs no root; any other must chain to one, since this is the only
  // place where a profile is checked before the peer speaks for it.
  const bool selfSigned = certificate->isSelfSigned() && certificate->verifySelfSigned();
  if (!selfSigned && !rootStore_.verify(certificate)) {
    TLOG_ERROR << "Application " << getName() << ": certificate of '" << certificate->getUserId()
               << "' is not self-signed and does not verify against the roots";
    return false;
  }
  std::lock_guard<std::mutex> lock(certificateMutex_);
  certificate_ = certificate;
  return true;
}

std::shared_ptr<Certificate> PeerApplication::getCertificate() const {
  std::lock_guard<std::mutex> lock(certificateMutex_);
  return certificate_;
}

void PeerApplication::ctrlNames(std::string& names) const {
  // No controller list is kept: every controller is found through the device name.
  names += " (DNS)";
}

}  // namespace trelk
