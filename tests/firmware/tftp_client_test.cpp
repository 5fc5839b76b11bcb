// Covers firmware/tftp_client.cpp and firmware/tftp_packet.cpp against the scripted python3 device
// (tests/firmware/tftp_device.py), each test in a network namespace of its own: the retry schedule
// on the manual clock, block layouts, the receive buffer's bound, strangers' datagrams, repeated
// and oversized replies, and the 16-bit block wrap.
#include <gtest/gtest.h>

#include <functional>
#include <mutex>
#include <thread>
#include <tuple>

#include "firmware/tftp_client.h"
#include "firmware_rig.h"
#include "support/manual_clock.h"
#include "support/network_namespace.h"

namespace trelk {
namespace test {
namespace {

using Report = std::tuple<int, int, int>;

class RecordingReporter : public IProgressReporter {
 public:
  void reportProgress(int state, int progress, int max) override {
    std::lock_guard<std::mutex> lock(mutex_);
    reports_.emplace_back(state, progress, max);
  }
  std::vector<Report> reports() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return reports_;
  }
  Report last() const {
    auto r = reports();
    return r.empty() ? Report(-9, -9, -9) : r.back();
  }

 private:
  mutable std::mutex mutex_;
  std::vector<Report> reports_;
};

const auto kDevice = boost::asio::ip::address_v4::from_string("127.0.0.2");

struct ClientRig {
  explicit ClientRig(std::shared_ptr<Clock> clock = realClock())
      : client(io, kDevice, std::move(clock)), reporter(std::make_shared<RecordingReporter>()) {
    client.setProgressReportCallback(reporter);
  }
  boost::asio::io_service io;
  TftpClient client;
  std::shared_ptr<RecordingReporter> reporter;
};

// Five tries a second apart, then the failure: nothing early, nothing more.
void expectFiveTriesASecondApart(ManualClock& clock, const DevicePeer& peer,
                                 const std::string& request, const std::atomic<bool>& done) {
  ASSERT_TRUE(waitUntil([&] { return peer.count(request) == 1; }, 10000));
  for (size_t tries = 1; tries <= 5; ++tries) {
    clock.advance(999);
    std::this_thread::sleep_for(std::chrono::milliseconds(60));
    EXPECT_EQ(peer.count(request), tries) << "a try before its second was up";
    EXPECT_FALSE(done);
    clock.advance(1);
    if (tries < 5) {
      EXPECT_TRUE(waitUntil([&] { return peer.count(request) == tries + 1; }, 10000)) << tries;
    }
  }
  EXPECT_TRUE(waitUntil([&] { return done.load(); }, 10000));
  EXPECT_EQ(peer.count(request), 5u);
}

TEST(TftpClientTest, UnansweredRequestsAreTriedFiveTimesASecondApart) {
  runInNetworkNamespace({}, [] {
    TempDir dir;
    DevicePeer peer(dir, {"--silent"});
    ASSERT_TRUE(peer.started());
    const auto image = firmwareBytes(100);
    std::vector<uint8_t> buffer(65536);
    size_t received = 7;
    const struct {
      const char* request;
      std::function<bool(TftpClient&)> transfer;
      std::vector<Report> reports;
    } cases[] = {
        {"WRQ app.bin",
         [&](TftpClient& c) { return c.put(image.data(), image.size(), "app.bin"); },
         {{0, -1, -1}, {4, 1, -1}}},
        {"RRQ system.bin",
         [&](TftpClient& c) { return c.get("system.bin", buffer.data(), buffer.size(), received); },
         {{1, -1, -1}, {4, 2, -1}}},
    };
    for (const auto& c : cases) {
      auto clock = std::make_shared<ManualClock>();
      ClientRig rig(clock);
      std::atomic<bool> done{false};
      bool ok = true;
      std::thread t([&] {
        ok = c.transfer(rig.client);
        done = true;
      });
      expectFiveTriesASecondApart(*clock, peer, c.request, done);
      t.join();
      EXPECT_FALSE(ok) << c.request;
      EXPECT_EQ(rig.reporter->reports(), c.reports) << c.request;
    }
    EXPECT_EQ(received, 0u);
  });
}

TEST(TftpClientTest, ImagesGoInFullBlocksAndOneShortOne) {
  runInNetworkNamespace({}, [] {
    TempDir dir;
    DevicePeer peer(dir, {});
    ASSERT_TRUE(peer.started());
    const struct {
      size_t length;
      std::vector<std::string> data;
    } cases[] = {
        {512, {"DATA 1 512", "DATA 2 0"}},
        {100, {"DATA 1 100"}},
        {0, {"DATA 1 0"}},
        {1100, {"DATA 1 512", "DATA 2 512", "DATA 3 76"}},
    };
    for (const auto& c : cases) {
      ClientRig rig;
      const size_t before = peer.lines().size();
      const auto image = firmwareBytes(c.length, uint8_t(c.length));
      ASSERT_TRUE(rig.client.put(image.data(), image.size(), "app.bin")) << c.length;
      ASSERT_TRUE(waitUntil(
          [&] { return peer.count("STORED app.bin " + std::to_string(c.length)) > 0; }, 10000));
      EXPECT_EQ(peer.file("app.bin"), bytesText(image));
      std::vector<std::string> data;
      const auto lines = peer.lines();
      for (size_t i = before; i < lines.size(); ++i)
        if (lines[i].compare(0, 5, "DATA ") == 0) data.push_back(lines[i]);
      EXPECT_EQ(data, c.data) << c.length;
      const auto reports = rig.reporter->reports();
      ASSERT_GE(reports.size(), 3u);
      EXPECT_EQ(reports.front(), Report(0, -1, -1));
      EXPECT_EQ(reports[reports.size() - 2], Report(2, int(c.length), int(c.length)));
      EXPECT_EQ(reports.back(), Report(3, -1, -1));
    }
  });
}

TEST(TftpClientTest, ReadsAreAcknowledgedAndBoundedByTheBuffer) {
  runInNetworkNamespace({}, [] {
    TempDir dir;
    DevicePeer peer(dir, {});
    ASSERT_TRUE(peer.started());
    const struct {
      size_t length;
      bool ok;
      size_t acks;
    } cases[] = {
        {46, true, 1},        // one block, acknowledged once
        {512, true, 2},       // a full block and an empty one
        {65536, true, 129},   // fills the buffer exactly
        {70000, false, 128},  // the 129th block would pass the buffer
    };
    for (const auto& c : cases) {
      const std::string name = "info" + std::to_string(c.length);
      const auto content = firmwareBytes(c.length, 3);
      peer.put(name, content);
      ClientRig rig;
      const size_t acksBefore = peer.count("ACK ");
      // Exactly the buffer the engine reads into: ASan sees any byte written past it.
      std::vector<uint8_t> buffer(65536);
      size_t received = 0;
      EXPECT_EQ(rig.client.get(name, buffer.data(), buffer.size(), received), c.ok) << c.length;
      EXPECT_TRUE(waitUntil([&] { return peer.count("ACK ") - acksBefore == c.acks; }, 10000))
          << c.length << ": " << peer.count("ACK ") - acksBefore;
      if (c.ok) {
        EXPECT_EQ(received, c.length);
        EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + received), bytesText(content));
        EXPECT_EQ(rig.reporter->last(), Report(3, -1, -1));
      } else {
        EXPECT_EQ(received, 65536u);
        EXPECT_EQ(rig.reporter->last(), Report(4, 2, -1));
      }
    }
    auto reports = [&](size_t length) {
      ClientRig rig;
      std::vector<uint8_t> buffer(65536);
      size_t received = 0;
      (void)rig.client.get("info" + std::to_string(length), buffer.data(), buffer.size(), received);
      return rig.reporter->reports();
    };
    EXPECT_EQ(reports(46), (std::vector<Report>{{1, -1, -1}, {2, 46, -1}, {3, -1, -1}}));
    // A missing file gets the device's error packet: a wrong reply.
    EXPECT_EQ(reports(1), (std::vector<Report>{{1, -1, -1}, {4, 2, -1}}));
  });
}

// A read of "system.bin" and a write of "app.bin" through `peer`: both arrive whole.
void expectReadAndWriteWhole(DevicePeer& peer, uint8_t seed) {
  const auto content = firmwareBytes(1300, seed);
  peer.put("system.bin", content);
  ClientRig rig;
  std::vector<uint8_t> buffer(65536);
  size_t received = 0;
  ASSERT_TRUE(rig.client.get("system.bin", buffer.data(), buffer.size(), received));
  EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + received), bytesText(content));
  const auto image = firmwareBytes(1300, static_cast<uint8_t>(seed + 1));
  ASSERT_TRUE(rig.client.put(image.data(), image.size(), "app.bin"));
  ASSERT_TRUE(waitUntil([&] { return peer.has("app.bin"); }, 10000));
  EXPECT_EQ(peer.file("app.bin"), bytesText(image));
}

TEST(TftpClientTest, DatagramsFromAnotherPortAreIgnored) {
  runInNetworkNamespace({}, [] {
    TempDir dir;
    DevicePeer peer(dir, {"--decoy"});
    ASSERT_TRUE(peer.started());
    expectReadAndWriteWhole(peer, 5);
  });
}

// A copy of the reply before, duplicated on the way or answering a resend, is read past within
// the same wait: the transfer neither ends nor sends anything again.
TEST(TftpClientTest, RepeatedRepliesAreReadPast) {
  runInNetworkNamespace({}, [] {
    TempDir dir;
    DevicePeer peer(dir, {"--duplicate"});
    ASSERT_TRUE(peer.started());
    const auto content = firmwareBytes(1300, 7);
    peer.put("system.bin", content);
    ClientRig rig;
    std::vector<uint8_t> buffer(65536);
    size_t received = 0;
    ASSERT_TRUE(rig.client.get("system.bin", buffer.data(), buffer.size(), received));
    EXPECT_EQ(std::string(buffer.begin(), buffer.begin() + received), bytesText(content));
    ASSERT_TRUE(waitUntil([&] { return peer.count("ACK ") == 3; }, 10000));
    const auto image = firmwareBytes(1300, 8);
    ASSERT_TRUE(rig.client.put(image.data(), image.size(), "app.bin"));
    ASSERT_TRUE(waitUntil([&] { return peer.has("app.bin"); }, 10000));
    EXPECT_EQ(peer.file("app.bin"), bytesText(image));
    EXPECT_EQ(peer.count("DATA "), 3u) << "a block sent again";
    EXPECT_EQ(peer.count("RRQ "), 1u);
    EXPECT_EQ(rig.reporter->last(), Report(3, -1, -1));
  });
}

// A late copy of the transfer before (from the same port, as devices answer) is no reply to a
// new request: the transfer goes on within the same wait, with one request each.
TEST(TftpClientTest, ALateCopyOfTheTransferBeforeIsReadPast) {
  runInNetworkNamespace({}, [] {
    TempDir dir;
    DevicePeer peer(dir, {"--stray"});
    ASSERT_TRUE(peer.started());
    expectReadAndWriteWhole(peer, 3);
    EXPECT_EQ(peer.count("RRQ "), 1u);
    EXPECT_EQ(peer.count("WRQ "), 1u);
  });
}

TEST(TftpClientTest, AnAcknowledgementOfBothCopiesOfAResentBlockIsReadPast) {
  runInNetworkNamespace({}, [] {
    TempDir dir;
    DevicePeer peer(dir, {"--ack-late", "2"});
    ASSERT_TRUE(peer.started());
    auto clock = std::make_shared<ManualClock>();
    ClientRig rig(clock);
    const auto image = firmwareBytes(1300, 9);
    std::atomic<bool> done{false};
    bool ok = false;
    std::thread t([&] {
      ok = rig.client.put(image.data(), image.size(), "app.bin");
      done = true;
    });
    // Block 2 goes unanswered for its whole try; the resend then gets both acknowledgements.
    EXPECT_TRUE(waitUntil([&] { return peer.count("DATA 2 ") == 1; }, 10000));
    clock->advance(TftpClient::kReceiveTimeoutMs);
    EXPECT_TRUE(waitUntil([&] { return done.load(); }, 10000));
    t.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(peer.file("app.bin"), bytesText(image));
    EXPECT_EQ(peer.count("DATA 2 "), 2u);
    EXPECT_EQ(peer.count("DATA 3 "), 1u);
  });
}

TEST(TftpClientTest, ADataPacketLongerThanABlockIsAWrongReply) {
  runInNetworkNamespace({}, [] {
    TempDir dir;
    DevicePeer peer(dir, {"--oversize"});
    ASSERT_TRUE(peer.started());
    peer.put("system.bin", firmwareBytes(2000, 4));
    ClientRig rig;
    std::vector<uint8_t> buffer(65536);
    size_t received = 9;
    EXPECT_FALSE(rig.client.get("system.bin", buffer.data(), buffer.size(), received));
    EXPECT_EQ(received, 0u);
    EXPECT_EQ(rig.reporter->reports(), (std::vector<Report>{{1, -1, -1}, {4, 2, -1}}));
  });
}

TEST(TftpClientTest, BlockNumbersWrapPast65535) {
  runInNetworkNamespace({}, [] {
    TempDir dir;
    DevicePeer peer(dir, {});
    ASSERT_TRUE(peer.started());
    ClientRig rig;
    const auto image = firmwareBytes(65536 * 512 + 100, 9);
    ASSERT_TRUE(rig.client.put(image.data(), image.size(), "app.bin"));
    ASSERT_TRUE(waitUntil([&] { return peer.count("STORED app.bin") == 1; }, 30000));
    EXPECT_TRUE(peer.file("app.bin") == bytesText(image));
    EXPECT_EQ(peer.count("DATA "), 65537u);
    EXPECT_EQ(peer.count("DATA 0 512"), 1u);
    EXPECT_EQ(peer.count("DATA 1 100"), 1u);
    EXPECT_EQ(rig.reporter->last(), Report(3, -1, -1));
  });
}

}  // namespace
}  // namespace test
}  // namespace trelk
