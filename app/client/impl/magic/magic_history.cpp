#include "app/client/impl/magic/magic_history.h"

#include <fstream>
#include <set>

#include <boost/filesystem.hpp>
#include <boost/make_shared.hpp>

#include "app/common/connection/framing_connection_adapter_factory_impl.h"
#include "base/configuration.h"
#include "base/environment.h"
#include "base/log.h"
#include "util/string_utils.h"

TRELK_LOG_REGISTER(BROWSER)

namespace trelk {

const char* const MagicHistoryImpl::kTopic = FramingConnectionAdapterFactoryImpl::kConnectedTopic;

// --- MagicHistory ---

MagicHistory::MagicHistory() : impl_(MagicHistoryImpl::create()) {
  (void)Singleton<TrelkTopicService>::accessInstance(false)->subscribe(MagicHistoryImpl::kTopic, impl_);
}

MagicHistory::~MagicHistory() {
  (void)Singleton<TrelkTopicService>::accessInstance(false)->unsubscribe(MagicHistoryImpl::kTopic, impl_);
}

void MagicHistory::listenForConnects() {}

void MagicHistory::visitHost(const std::string& host) { impl_->visitHost(host); }

void MagicHistory::allHosts(std::vector<std::string>& hosts) { impl_->allHosts(hosts); }

void MagicHistory::lastHosts(std::vector<std::string>& hosts, size_t count) { impl_->lastHosts(hosts, count); }

void MagicHistory::writeHosts(const std::vector<std::string>& hosts) { impl_->writeHosts(hosts); }

// --- MagicHistoryImpl ---

boost::shared_ptr<MagicHistoryImpl> MagicHistoryImpl::create() { return boost::make_shared<MagicHistoryImpl>(Key{}); }

void MagicHistoryImpl::receiveNotification(const std::string& topic, const std::string& message) {
  if (topic == kTopic) visitHost(message);
}

void MagicHistoryImpl::visitHost(const std::string& host) {
  // One host per line: a line end inside a name (a decoded "%0A") would record forged hosts.
  if (hasControlByte(host)) {
    TLOG_WARN << "Not recording a host holding a control character: " << escapeControlBytes(LogUtil::quoted(host));
    return;
  }
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> hosts;
  allHostsExcept(hosts, host);
  hosts.push_back(host);
  if (hosts.size() > kMaxHosts) hosts.erase(hosts.begin(), hosts.end() - kMaxHosts);
  writeHosts(hosts);
}

void MagicHistoryImpl::allHosts(std::vector<std::string>& hosts) {
  std::lock_guard<std::mutex> lock(mutex_);
  allHostsExcept(hosts, "");
}

void MagicHistoryImpl::lastHosts(std::vector<std::string>& hosts, size_t count) {
  std::vector<std::string> all;
  allHosts(all);
  for (auto it = all.rbegin(); it != all.rend() && count > 0; ++it, --count) hosts.push_back(*it);
}

void MagicHistoryImpl::allHostsExcept(std::vector<std::string>& hosts, const std::string& except) {
  std::string name;
  if (!historyFileName(name)) return;
  hosts.clear();
  boost::system::error_code ec;
  if (!boost::filesystem::exists(name, ec) || ec) return;
  std::ifstream in(name, std::ios::binary);
  std::set<std::string> seen;
  for (std::string line; std::getline(in, line);) {
    const std::string host = strip(line, " \t\r\n");
    // A blank line is no host, whatever `except` is: a rewrite never carries one on.
    if (host.empty() || host == except || !seen.insert(host).second) continue;
    hosts.push_back(host);
  }
}

void MagicHistoryImpl::writeHosts(const std::vector<std::string>& hosts) {
  std::string name;
  if (!historyFileName(name)) return;
  std::ofstream out(name, std::ios::binary | std::ios::trunc);
  for (const std::string& host : hosts) out << host << '\n' << std::flush;
}

bool MagicHistoryImpl::historyFileName(std::string& name) {
  std::string dir;
  if (!Environment::accessInstance(false)->getTrelkUserDataDir(dir, Configuration::instance->dataDir(false))) {
    return false;
  }
  dir += "/data";
  if (!CommonEnvironment::ensureDirExists(dir)) return false;
  name = dir + "/" + kFileName;
  return true;
}

}  // namespace trelk
