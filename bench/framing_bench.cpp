// Request/response round trips through two packet framings on loopback (AES-CBC with
// HMAC-SHA256 data packets), beside raw UDP ping-pongs of the same sizes in the same run:
//   BM_RawUdp            two plain blocking sockets, one echoing thread: the kernel's loopback
//   BM_RawUdpViaProxy    the same through the test proxy that the framings talk through
//                        (the framings' transceivers know their peer only through it)
//   BM_FramingSendRecv   Framing::sendRecv on the client, a responder thread on the device's
//                        framing answering with the request's sequence number
//   BM_FramingSendRecvBesideRawUdp  the exchange and a raw ping-pong through a proxy of its own
//                        in turn, both under the same load; ratio_p50 is the ratio of the medians
//   BM_FramingSendThenRecv  the same exchange as send + blocking recv: no polling wait, so the
//                        difference to BM_FramingSendRecv is what the exchange's polling costs
//   BM_RpcInvoke         RpcManager::invoke of a URL over the same two framings: the client
//                        framing in a framing connection adapter, wrapped as the device-request
//                        connection cached in the test session; the query's response (a uint32
//                        and a raw) decodes the device's echo of the request
// Each row reports the median and the 99th percentile of its round trips (p50_us, p99_us) as
// counters; BM_FramingSendRecv also reports poll_share, the share of its median that the
// polling wait adds over BM_FramingSendThenRecv's median of the same size, and BM_RpcInvoke
// rpc_share, the share the RPC layer adds over BM_FramingSendRecv's median of the same size.
//   framing_bench --benchmark_min_time=2
#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>
#include <poll.h>

#include <benchmark/benchmark.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include <boost/make_shared.hpp>

#include "app/client/impl/utrelk/rpc_manager.h"
#include "app/client/impl/utrelk/utrelk_connection_manager.h"
#include "app/client/impl/utrelk/utrelk_gsp_connection.h"
#include "app/common/connection/framing_connection_adapter.h"
#include "base/configuration.h"
#include "support/configuration_access.h"
#include "support/framing_peers.h"
#include "support/lossy_udp_proxy.h"
#include "support/test_session.h"
#include "util/buffer.h"

namespace {

using boost::asio::ip::udp;
typedef std::chrono::steady_clock Clock;

// Round-trip times of one row, in microseconds.
class Samples {
 public:
  void add(Clock::duration d) { us_.push_back(std::chrono::duration<double, std::micro>(d).count()); }
  double percentile(double p) {
    if (us_.empty()) return 0;
    std::sort(us_.begin(), us_.end());
    const size_t i = std::min(us_.size() - 1, static_cast<size_t>(p * static_cast<double>(us_.size())));
    return us_[i];
  }
  void report(benchmark::State& state) {
    state.counters["p50_us"] = percentile(0.5);
    state.counters["p99_us"] = percentile(0.99);
  }

 private:
  std::vector<double> us_;
};

// Medians of the rows measured so far, by name and size, for the polling share.
std::map<std::pair<std::string, int64_t>, double>& medians() {
  static std::map<std::pair<std::string, int64_t>, double> m;
  return m;
}

// Answers every datagram on its socket with the same bytes, until stopped.
class Echo {
 public:
  explicit Echo(udp::endpoint to) : socket_(io_, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)), to_(to) {
    thread_ = std::thread([this] { run(); });
  }
  ~Echo() {
    stop_ = true;
    thread_.join();
  }
  udp::endpoint endpoint() const { return udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), socket_.local_endpoint().port()); }
  void target(udp::endpoint to) { to_ = to; }

 private:
  void run() {
    std::vector<uint8_t> b(65536);
    while (!stop_) {
      // Looks for the stop between datagrams.
      pollfd p{socket_.native_handle(), POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      udp::endpoint from;
      boost::system::error_code ec;
      const size_t n = socket_.receive_from(boost::asio::buffer(b), from, 0, ec);
      if (!ec) socket_.send_to(boost::asio::buffer(b.data(), n), to_.port() ? to_ : from, 0, ec);
    }
  }

  boost::asio::io_context io_;
  udp::socket socket_;
  udp::endpoint to_;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A plain blocking client socket and the echo, directly or through the test proxy.
class RawPath {
 public:
  RawPath(size_t size, bool viaProxy)
      : client_(io_, udp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        proxy_(1),
        echo_(viaProxy ? proxy_.serverSide() : client_.local_endpoint()),
        out_(size, 0x5a),
        in_(65536) {
    proxy_.setCapture(false);
    target_ = echo_.endpoint();
    if (viaProxy) {
      proxy_.start(client_.local_endpoint(), echo_.endpoint());
      target_ = proxy_.clientSide();
    }
  }
  // One ping-pong; false on a short echo.
  bool roundTrip(Samples& samples) {
    const Clock::time_point t = Clock::now();
    client_.send_to(boost::asio::buffer(out_), target_);
    udp::endpoint from;
    const size_t n = client_.receive_from(boost::asio::buffer(in_), from);
    samples.add(Clock::now() - t);
    return n == out_.size();
  }

 private:
  boost::asio::io_context io_;
  udp::socket client_;
  trelk::test::LossyUdpProxy proxy_;
  Echo echo_;
  udp::endpoint target_;
  std::vector<uint8_t> out_;
  std::vector<uint8_t> in_;
};

void rawPingPong(benchmark::State& state, bool viaProxy) {
  RawPath path(static_cast<size_t>(state.range(0)), viaProxy);
  Samples samples;
  for (auto _ : state) {
    if (!path.roundTrip(samples)) {
      state.SkipWithError("short echo");
      break;
    }
  }
  samples.report(state);
}

void BM_RawUdp(benchmark::State& state) { rawPingPong(state, false); }
void BM_RawUdpViaProxy(benchmark::State& state) { rawPingPong(state, true); }

// Two framings through the proxy with the device answering every request with its bytes.
struct Framings {
  Framings() {
    trelk::test::ConfigurationAccess::markLocated();
    // No keep-alive traffic between the measured exchanges.
    (void)trelk::test::ConfigurationAccess::impl().item(trelk::configkey::microKeepAliveInterval).setFromString("0");
    peers = std::make_unique<trelk::test::FramingPeers>(1);
    peers->proxy.setCapture(false);
    ok = peers->waitChosen(2000);
    responder = std::make_unique<trelk::test::FramingResponder>(peers->device,
                                                             [](const std::vector<uint8_t>& r) { return r; });
  }
  ~Framings() {
    responder.reset();
    peers.reset();
  }
  std::unique_ptr<trelk::test::FramingPeers> peers;
  std::unique_ptr<trelk::test::FramingResponder> responder;
  bool ok = false;
};

void BM_FramingSendThenRecv(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Framings f;
  if (!f.ok) {
    state.SkipWithError("framings not connected");
    return;
  }
  std::vector<uint8_t> request(size, 0x5a);
  std::vector<uint8_t> answer(65536);
  Samples samples;
  for (auto _ : state) {
    const Clock::time_point t = Clock::now();
    trelk::OBuffer out(request.data(), request.size());
    out.iSkip(request.size());
    uint16_t sequence = 0;
    uint16_t got = 1;
    if (f.peers->client->sendWithSeq(out, 0, nullptr, 0, sequence) != trelk::Framing::SUCCESS) {
      state.SkipWithError("send failed");
      break;
    }
    trelk::IBuffer in(answer.data(), answer.size());
    uint16_t tag = 0;
    // The blocking receive wakes on the queue's condition: no back-off between looks.
    if (f.peers->client->recv(in, tag, 2000, &got) != trelk::Framing::SUCCESS || got != sequence) {
      state.SkipWithError("no answer");
      break;
    }
    samples.add(Clock::now() - t);
  }
  samples.report(state);
  medians()[{"recv", state.range(0)}] = state.counters["p50_us"];
}

void BM_FramingSendRecv(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Framings f;
  if (!f.ok) {
    state.SkipWithError("framings not connected");
    return;
  }
  std::vector<uint8_t> buffer(65536);
  Samples samples;
  for (auto _ : state) {
    std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size), 0x5a);
    size_t received = 0;
    const Clock::time_point t = Clock::now();
    const trelk::Framing::result_t r = f.peers->client->sendRecv(buffer.data(), buffer.size(), size, received, 2000, 500);
    samples.add(Clock::now() - t);
    if (r != trelk::Framing::SUCCESS || received != size) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  samples.report(state);
  const double median = state.counters["p50_us"];
  medians()[{"sendrecv", state.range(0)}] = median;
  const auto blocking = medians().find({"recv", state.range(0)});
  if (blocking != medians().end() && median > 0)
    state.counters["poll_share"] = std::max(0.0, (median - blocking->second) / median);
}

// One framing exchange and one raw ping-pong through its own proxy in turn, so that both see the
// same load: the ratio of their medians (ratio_p50) is the figure the goal is set on.
void BM_FramingSendRecvBesideRawUdp(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Framings f;
  if (!f.ok) {
    state.SkipWithError("framings not connected");
    return;
  }
  RawPath raw(size, true);
  std::vector<uint8_t> buffer(65536);
  Samples framing, reference;
  for (auto _ : state) {
    std::fill(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(size), 0x5a);
    size_t received = 0;
    const Clock::time_point t = Clock::now();
    const trelk::Framing::result_t r = f.peers->client->sendRecv(buffer.data(), buffer.size(), size, received, 2000, 500);
    framing.add(Clock::now() - t);
    if (r != trelk::Framing::SUCCESS || received != size || !raw.roundTrip(reference)) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  framing.report(state);
  const double rawMedian = reference.percentile(0.5);
  state.counters["raw_p50_us"] = rawMedian;
  if (rawMedian > 0) state.counters["ratio_p50"] = framing.percentile(0.5) / rawMedian;
}

void BM_RpcInvoke(benchmark::State& state) {
  const size_t size = static_cast<size_t>(state.range(0));
  Framings f;
  if (!f.ok) {
    state.SkipWithError("framings not connected");
    return;
  }
  auto session = std::make_shared<trelk::test::TestSession>();
  auto cache = std::make_shared<trelk::UTrelkConnectionManager>();
  session->setUTrelkConnectionManager(cache);
  cache->addConnection("bench", std::make_shared<trelk::UTrelkGspConnection>(
                                    boost::make_shared<trelk::FramingConnectionAdapter>(f.peers->client, true)));
  trelk::RpcManager rpc(session);
  std::string message;
  if (!rpc.setDefaultInterface("<utrelk_queries><query id=\"7\" name=\"echo\">"
                               "<request><parameter name=\"data\" type=\"raw\"/></request>"
                               "<response><parameter name=\"id\" type=\"uint32\"/>"
                               "<parameter name=\"data\" type=\"raw\"/></response></query></utrelk_queries>",
                               message)) {
    state.SkipWithError("interface does not read");
    return;
  }
  // The id (4 bytes) and the raw's length (2 bytes) before the data: requests of `size` bytes.
  const std::string url = "trelk://bench/echo?data=" + std::string(size - 6, 'a');
  Samples samples;
  std::string json;
  for (auto _ : state) {
    int error = 0;
    const Clock::time_point t = Clock::now();
    const bool ok = rpc.invoke(url, json, error, message);
    samples.add(Clock::now() - t);
    if (!ok) {
      state.SkipWithError("call failed");
      break;
    }
  }
  samples.report(state);
  cache->clear();
  const double median = state.counters["p50_us"];
  const auto framing = medians().find({"sendrecv", state.range(0)});
  if (framing != medians().end() && framing->second > 0)
    state.counters["rpc_share"] = (median - framing->second) / framing->second;
}

BENCHMARK(BM_RawUdp)->Arg(100)->Arg(1400)->UseRealTime();
BENCHMARK(BM_RawUdpViaProxy)->Arg(100)->Arg(1400)->UseRealTime();
BENCHMARK(BM_FramingSendThenRecv)->Arg(100)->Arg(1400)->UseRealTime();
BENCHMARK(BM_FramingSendRecv)->Arg(100)->Arg(1400)->UseRealTime();
BENCHMARK(BM_FramingSendRecvBesideRawUdp)->Arg(100)->Arg(1400)->UseRealTime();
BENCHMARK(BM_RpcInvoke)->Arg(100)->Arg(1400)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
