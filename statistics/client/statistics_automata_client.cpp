/*
 * Takes statistics reports as messages, encodes each on the thread that delivers the event and
 * leaves name lookup and sending to a one-worker pool. event makes the cheap checks first, then
 * posts a task that carries copies, a weak channel pointer and the shared closed flag. The task,
 * sendReport, resolves the host and passes the bytes to the channel. close and the destructor
 * raise the same flag, which stops tasks that are still queued or in the middle of a lookup.
 */
#include "statistics/client/statistics_automata_client.h"

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/make_shared.hpp>

#include "base/configuration.h"
#include "base/log.h"
#include "framework/network_channel.h"
#include "statistics/client/statistics_report.h"

TRELK_LOG_REGISTER(AUTOMATA)

namespace trelk {

namespace {

using boost::asio::ip::udp;

// The first IPv4 address of the name; empty when it has none or does not resolve.
boost::optional<udp::endpoint> firstIpv4(boost::asio::io_service& io, const std::string& host, uint16_t port) {
  // This resolve call is synchronous and blocks its thread until the lookup ends, so it belongs on
  // the pool's worker.
  udp::resolver resolver(io);
  boost::system::error_code ec;
  // numeric_service makes the resolver read the port text as a number, without a service name
  // lookup.
  const udp::resolver::results_type results =
      resolver.resolve(host, std::to_string(port), udp::resolver::numeric_service, ec);
  if (ec) {
    TLOG_DEBUG << "Statistics: cannot resolve " << host << ": " << ec.message();
    return boost::none;
  }
  for (const auto& entry : results) {
    // Entries are tried in the resolver's order: with one IPv6 entry followed by two IPv4 ones,
    // the second entry is returned.
    if (entry.endpoint().address().is_v4()) return entry.endpoint();
  }
  return boost::none;
}

// Runs on the pool's worker. The flag is read before the lookup, to spare a useless one, and again
// after it, because close may have run while the lookup was blocking.
void sendReport(boost::asio::io_service& io, const std::shared_ptr<std::atomic<bool>>& closed,
                const boost::weak_ptr<NetworkChannel>& weakChannel, const std::string& host, uint16_t port,
                const boost::shared_ptr<EncodedPacketMessage>& message) {
  if (closed->load(std::memory_order_acquire)) return;
  const boost::optional<udp::endpoint> target = firstIpv4(io, host, port);
  if (!target) {
    TLOG_DEBUG << "Statistics report for " << host << " dropped: no IPv4 address";
    return;
  }
  // Locked only after the lookup, so a slow name server does not keep the channel alive.
  const boost::shared_ptr<NetworkChannel> channel = weakChannel.lock();
  if (!channel || closed->load(std::memory_order_acquire)) {
    TLOG_DEBUG << "Statistics report for " << host << " dropped: the application has stopped";
    return;
  }
  channel->sendMessage(Endpoint(*target), message);
}

}  // namespace

// make_shared needs a public constructor; the Token argument, which only this class can make,
// keeps other callers out.
boost::shared_ptr<StatisticsAutomataClient> StatisticsAutomataClient::create(Application* application) {
  auto actor = boost::make_shared<StatisticsAutomataClient>(Token(), application);
  actor->setPersistent(true);
  return actor;
}

StatisticsAutomataClient::StatisticsAutomataClient(Token, Application* application)
    : Automata(application, automataId()),
      pool_(TrelkIoService::createStarted(IO_SERVICE_NAME, 1)),
      closed_(std::make_shared<std::atomic<bool>>(false)) {}

// Tasks hold their own reference to the flag, so they can still read it while the members are
// being destroyed.
StatisticsAutomataClient::~StatisticsAutomataClient() { closed_->store(true, std::memory_order_release); }

void StatisticsAutomataClient::event(const boost::shared_ptr<Message>& message) {
  const auto report = boost::dynamic_pointer_cast<StatisticsReportMessage>(message);
  if (!report) {
    TLOG_TRACE << "StatisticsAutomataClient: unknown message " << describeMessage(*message);
    return;
  }
  // Refers into the message, which the local pointer keeps alive for this call only; what the task
  // needs is copied further down.
  const StatisticsReport& r = report->report();
  Application* application = getApplication();
  if (application == nullptr || application->isStopped() || closed_->load(std::memory_order_acquire)) {
    TLOG_DEBUG << "Statistics report for " << r.deviceName << " dropped: the application has stopped";
    return;
  }
  const boost::shared_ptr<NetworkChannel> channel = application->getNetworkChannel();
  if (!channel) {
    TLOG_DEBUG << "Statistics report for " << r.deviceName << " dropped: no network channel";
    return;
  }
  const std::vector<int> ports = Configuration::instance->controllerUDPPorts(false);
  // Only the first port counts. The range check has to precede the cast to uint16_t below, which
  // would turn 65536 into 0.
  if (ports.empty() || ports.front() <= 0 || ports.front() > 65535) {
    TLOG_DEBUG << "Statistics report for " << r.deviceName << " dropped: no controller UDP port";
    return;
  }
  const std::shared_ptr<Packet> packet = buildStatisticsPacket(r);
  // The builder has already logged why there is no packet.
  if (!packet) return;
  TLOG_DEBUG << "Statistics report " << static_cast<unsigned>(r.type) << " for " << r.deviceName;
  // Holds its own copy of the encoded bytes, so the packet may go when this call returns.
  const auto bytes = boost::make_shared<EncodedPacketMessage>(*packet);
  const boost::weak_ptr<NetworkChannel> weakChannel = channel;
  const std::shared_ptr<std::atomic<bool>> closed = closed_;
  const std::string host = r.deviceName;
  const uint16_t port = static_cast<uint16_t>(ports.front());
  // Not owned: a pool finishes its handlers before it is destroyed, and the task holds neither
  // the actor nor the pool, so the pool is never freed on its own worker.
  TrelkIoService* io = pool_.get();
  // Everything is captured by value, since the message and the locals may be gone when the task
  // runs.
  boost::asio::post(*pool_, [io, closed, weakChannel, host, port, bytes] {
    sendReport(*io, closed, weakChannel, host, port, bytes);
  });
}

void StatisticsAutomataClient::close() {
  // The flag goes up before the pool is stopped, so a task that is inside its lookup finds it set
  // afterwards and sends nothing.
  closed_->store(true, std::memory_order_release);
  pool_->stop();
}

std::string StatisticsAutomataClient::toString() const { return "StatisticsAutomataClient"; }

}  // namespace trelk
