#include "util/stun/analyze_stun.h"

#include <future>
#include <memory>
#include <ostream>

#include "base/configuration.h"
#include "base/log.h"
#include "util/stun/stun_client.h"
#include "util/trelk_io_service.h"

namespace trelk {
namespace stun {

constexpr std::chrono::milliseconds AnalyzeSTUN::kLimit;
constexpr std::chrono::milliseconds AnalyzeSTUN::kCompletionLimit;

AnalyzeSTUN::AnalyzeSTUN() {
  const auto start = std::chrono::steady_clock::now();
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> finished = done->get_future();
  std::shared_ptr<StunClient> client = StunClient::createSymnatTest(
      TrelkIoServiceSingleton::instance(), Configuration::instance->stunServer(false), [done] { done->set_value(); });
  (void)finished.wait_until(start + kLimit);
  client->doCallback();  // ends every test; posts the completion now when it had not come
  if (finished.wait_for(kCompletionLimit) != std::future_status::ready) {
    TLOG_ERROR << "STUN analysis: the completion did not run; reporting what was found";
  }
  result_ = client->getStunResult();
}

std::ostream& operator<<(std::ostream& os, const AnalyzeSTUN& analysis) { return os << analysis.result(); }

}  // namespace stun
}  // namespace trelk
