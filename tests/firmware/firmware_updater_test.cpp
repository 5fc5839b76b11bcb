// Covers firmware/firmware_updater.cpp, firmware/firmware_updater_service.cpp and
// firmware/announcement_listener.cpp end to end in real time: announcement, info file, image and
// upload against the scripted python3 device and against tftpd-hpa behind its shim, each test in
// a network namespace of its own (ports 69 and 22022 are the test's).
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "firmware/firmware_updater_service.h"
#include "firmware_rig.h"
#include "support/capture_log.h"
#include "support/network_namespace.h"

namespace trelk {
namespace test {
namespace {

struct Outcome {
  int state;
  int progress;
  int max;
};

bool ended(int state) { return state == 5 || state == 6 || state == 7; }

// Announces from 127.0.0.2 until the worker has heard it (its listener opens after state 1).
bool announceUntilHeard() {
  auto service = FirmwareUpdaterService::instance();
  return waitUntil(
      [&] {
        const int state = service->state;
        if (state != 1 && state != 9) return true;
        sendAnnouncement();
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        return false;
      },
      20000);
}

Outcome waitForTheEnd(int ms = 60000) {
  auto service = FirmwareUpdaterService::instance();
  EXPECT_TRUE(waitUntil([&] { return ended(service->state); }, ms)) << "state " << service->state;
  return {service->state, service->progress, service->max};
}

// An update of `firmware`, announced; its outcome.
Outcome runUpdate(const TempDir& dir, const std::vector<uint8_t>& firmware) {
  const std::string path = writeFile(inDir(dir, "firmware.bin"), bytesText(firmware));
  EXPECT_TRUE(FirmwareUpdaterService::instance()->startUpdate(path, "127.0.0.2"));
  EXPECT_TRUE(announceUntilHeard());
  return waitForTheEnd();
}

SystemInfo littleEndianInfo() {
  SystemInfo info;
  info.limit = 0x3000;
  info.startA = 0x100;
  info.startB = 0x40;
  info.imageSize = 0x1000;
  info.checkPosition = 0x144;
  return info;
}

TEST(FirmwareUpdaterTest, LayoutsGiveTheirReferenceImagesAndStrangersAreIgnored) {
  runInNetworkNamespace({}, [] {
    TempDir dir;
    DevicePeer peer(dir, {"--decoy"});
    ASSERT_TRUE(peer.started());
    SystemInfo big = littleEndianInfo();
    big.little = false;
    BootData bootBig;
    bootBig.startA = 0xA000;
    bootBig.imageSize = 0x800;  // check word 0xA400 inside
    BootData bootLittle;
    bootLittle.big = false;
    bootLittle.startA = 0x6000;
    bootLittle.imageSize = 0x402;  // not a multiple of 4; check word 0x6028 inside
    const struct {
      const char* what;
      std::string file;
      std::vector<uint8_t> info;
      const char* layout;
      size_t firmwareLength;
    } cases[] = {
        {"little-endian system.bin", "system.bin", littleEndianInfo().bytes(), "system", 0x900},
        {"big-endian system.bin", "system.bin", big.bytes(), "system", 0x2000},
        {"big-endian bootdata.bin", "bootdata.bin", bootBig.bytes(), "bootdata", 0xA100},
        {"little-endian bootdata.bin", "bootdata.bin", bootLittle.bytes(), "bootdata", 0x6800},
    };
    for (const auto& c : cases) {
      boost::filesystem::remove(inDir(dir, "device/system.bin"));
      boost::filesystem::remove(inDir(dir, "device/bootdata.bin"));
      boost::filesystem::remove(inDir(dir, "device/app.bin"));
      peer.put(c.file, c.info);
      const auto firmware = firmwareBytes(c.firmwareLength, 7);
      const Outcome outcome = runUpdate(dir, firmware);
      EXPECT_EQ(outcome.state, 5) << c.what;
      ASSERT_TRUE(waitUntil([&] { return peer.has("app.bin"); }, 10000)) << c.what;
      const std::string reference = referenceImage(dir, c.info, c.layout, firmware);
      EXPECT_TRUE(peer.file("app.bin") == reference) << c.what;
      EXPECT_EQ(outcome.progress, int(reference.size())) << c.what;
      EXPECT_EQ(outcome.max, int(reference.size())) << c.what;
    }
    FirmwareUpdaterService::instance()->clear();
  });
}

TEST(FirmwareUpdaterTest, TftpdHpaReceivesTheReferenceImage) {
  if (!boost::filesystem::exists("/usr/sbin/in.tftpd"))
    GTEST_SKIP() << "tftpd-hpa is not installed (scripts/install-deps.sh)";
  // tftpd-hpa resolves its address with AI_ADDRCONFIG, which fails while only lo has one.
  NetworkNamespaceOptions options;
  options.veths.push_back({"veth0", "198.18.0.1/24", "veth1", "", true});
  runInNetworkNamespace(options, [] {
    // Each way duplicated, and each reply's copy arriving again behind it.
    const std::vector<std::vector<std::string>> shims = {
        {}, {"--duplicate"}, {"--late"}, {"--duplicate", "--late"}};
    for (const auto& shim : shims) {
      TempDir dir;
      TftpdBehindShim tftpd(dir, shim);
      ASSERT_TRUE(tftpd.started());
      const auto info = littleEndianInfo().bytes();
      tftpd.put("system.bin", info);
      const auto firmware = firmwareBytes(0x2345, 11);
      const Outcome outcome = runUpdate(dir, firmware);
      EXPECT_EQ(outcome.state, 5) << shim.size();
      EXPECT_TRUE(tftpd.file("app.bin") == referenceImage(dir, info, "system", firmware))
          << shim.size();
      FirmwareUpdaterService::instance()->clear();
    }
  });
}

TEST(FirmwareUpdaterTest, FirmwareLengthAgainstLimitAndStart) {
  runInNetworkNamespace({}, [] {
    TempDir dir;
    DevicePeer peer(dir, {});
    ASSERT_TRUE(peer.started());
    const SystemInfo info = littleEndianInfo();  // limit 0x3000, start 0x140
    peer.put("system.bin", info.bytes());
    const struct {
      size_t length;
      int state;
      int progress;
    } cases[] = {
        {0x3000, 5, 0x1000},  // the limit itself
        {0x3001, 6, 3},
        {0x13F, 6, 2},
    };
    for (const auto& c : cases) {
      const size_t uploads = peer.count("WRQ");
      const Outcome outcome = runUpdate(dir, firmwareBytes(c.length));
      EXPECT_EQ(outcome.state, c.state) << c.length;
      EXPECT_EQ(outcome.progress, c.progress) << c.length;
      EXPECT_EQ(peer.count("WRQ") - uploads, c.state == 5 ? 1u : 0u) << c.length;
    }
    // No info file at all: both are asked for, nothing is sent.
    boost::filesystem::remove(inDir(dir, "device/system.bin"));
    const Outcome none = runUpdate(dir, firmwareBytes(0x2000));
    EXPECT_EQ(none.state, 6);
    EXPECT_EQ(none.progress, 1);
    EXPECT_EQ(peer.count("RRQ bootdata.bin"), 1u);
    EXPECT_EQ(peer.count("WRQ"), 1u);
    FirmwareUpdaterService::instance()->clear();
  });
}

TEST(FirmwareUpdaterTest, HostileInfoFilesEndTheUpdateAndSendNothing) {
  runInNetworkNamespace({}, [] {
    TempDir dir;
    DevicePeer peer(dir, {});
    ASSERT_TRUE(peer.started());
    auto with = [](void (*change)(SystemInfo&)) {
      SystemInfo info = littleEndianInfo();
      change(info);
      return info.bytes();
    };
    const struct {
      const char* what;
      std::vector<uint8_t> info;
    } cases[] = {
        {"size 0xFFFFFFF0", with([](SystemInfo& i) { i.imageSize = 0xFFFFFFF0; })},
        {"position before start", with([](SystemInfo& i) { i.checkPosition = 0x13C; })},
        {"position at size - 2", with([](SystemInfo& i) { i.checkPosition = 0x140 + 0x1000 - 2; })},
        {"wrapping start parts", with([](SystemInfo& i) { i.startA = 0xFFFFFFF0; })},
        {"70,000 bytes", with([](SystemInfo& i) { i.fileSize = 70000; })},
        {"10 bytes", with([](SystemInfo& i) { i.fileSize = 10; })},
    };
    for (const auto& c : cases) {
      peer.put("system.bin", c.info);
      const Outcome outcome = runUpdate(dir, firmwareBytes(0x2000));
      EXPECT_EQ(outcome.state, 6) << c.what;
      EXPECT_EQ(outcome.progress, 1) << c.what;
    }
    EXPECT_EQ(peer.count("WRQ"), 0u);
    FirmwareUpdaterService::instance()->clear();
  });
}

// The update names its device; a datagram from any other LAN host is logged and dropped, and
// the image never goes to it (a device of its own answers on 127.0.0.5).
TEST(FirmwareUpdaterTest, OnlyTheNamedDevicesAnnouncementIsTaken) {
  runInNetworkNamespace({}, [] {
    ScopedCaptureLog log;
    TempDir dir;
    DevicePeer device(dir, {});
    ASSERT_TRUE(device.started());
    device.put("system.bin", littleEndianInfo().bytes());
    TempDir strangerDir;
    DevicePeer stranger(strangerDir, {"--address", "127.0.0.5"});
    ASSERT_TRUE(stranger.started());
    stranger.put("system.bin", littleEndianInfo().bytes());
    auto service = FirmwareUpdaterService::instance();
    const std::string path =
        writeFile(inDir(dir, "firmware.bin"), bytesText(firmwareBytes(0x2000)));
    ASSERT_TRUE(service->startUpdate(path, "127.0.0.2"));
    ASSERT_TRUE(waitUntil(
        [&] {
          sendAnnouncement("127.0.0.5");
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return log->hasNow(
              "Dropped an announcement from 127.0.0.5: the update is for 127.0.0.2");
        },
        20000));
    EXPECT_EQ(service->state, 1);
    EXPECT_EQ(log->count("Dropped an announcement from 127.0.0.5"), 1u) << "logged once";
    EXPECT_TRUE(announceUntilHeard());
    EXPECT_EQ(waitForTheEnd().state, 5);
    EXPECT_EQ(stranger.count("RRQ"), 0u);
    EXPECT_EQ(stranger.count("WRQ"), 0u);
    EXPECT_EQ(device.count("WRQ app.bin"), 1u);
    service->clear();
  });
}

TEST(FirmwareUpdaterTest, AMacAddressIsMatchedThroughTheNeighbourTable) {
  runInNetworkNamespace({}, [] {
    ScopedCaptureLog log;
    TempDir dir;
    DevicePeer device(dir, {});
    ASSERT_TRUE(device.started());
    device.put("system.bin", littleEndianInfo().bytes());
    const auto neighbours = [](const boost::asio::ip::address_v4& a, firmware::Mac& mac) {
      const uint8_t last = a.to_bytes()[3];
      if (a.to_string() != "127.0.0.2" && a.to_string() != "127.0.0.5") return false;
      mac = {0x02, 0, 0, 0, 0xAB, last};
      return true;
    };
    auto updater = FirmwareUpdater::createUpdater(realClock(), neighbours);
    const auto firmware = firmwareBytes(0x2000);
    ASSERT_TRUE(updater->doUpdate(firmware.data(), uint32_t(firmware.size()), "02-00-00-00-AB-02"));
    int state = 0, progress = 0, max = 0;
    ASSERT_TRUE(waitUntil(
        [&] {
          sendAnnouncement("127.0.0.5");
          sendAnnouncement("127.0.0.9");  // not in the table
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return log->hasNow("Dropped an announcement from 127.0.0.9") &&
                 log->hasNow(
                     "Dropped an announcement from 127.0.0.5: the update is for 02:00:00:00:ab:02");
        },
        20000));
    updater->getProgressReport(state, progress, max);
    EXPECT_EQ(state, 1);
    ASSERT_TRUE(waitUntil(
        [&] {
          sendAnnouncement("127.0.0.2");
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          updater->getProgressReport(state, progress, max);
          return state >= 5;
        },
        30000));
    EXPECT_EQ(state, 5);
    EXPECT_EQ(device.count("WRQ app.bin"), 1u);
    updater->abortUpdate();
  });
}

TEST(FirmwareUpdaterServiceTest, AnUpdateThatNamesNoDeviceDoesNotStart) {
  TempDir dir;
  ScopedCaptureLog log;
  auto service = FirmwareUpdaterService::instance();
  service->clear();
  const std::string path = writeFile(inDir(dir, "f.bin"), "abc");
  for (const char* name : {"", "x", "0.0.0.0", "02:00:00:00:ab", "02:00-00:00:ab:02", "1.2.3"}) {
    EXPECT_FALSE(service->startUpdate(path, name)) << name;
    EXPECT_EQ(service->state, 6) << name;
  }
  EXPECT_TRUE(log->waitFor("Firmware update refused: 'x' names no device"));
  service->clear();
}

TEST(FirmwareUpdaterTest, UnacknowledgedUploadFailsAfterFiveTriesInRealTime) {
  runInNetworkNamespace({}, [] {
    TempDir dir;
    DevicePeer peer(dir, {"--drop-acks"});
    ASSERT_TRUE(peer.started());
    peer.put("system.bin", littleEndianInfo().bytes());
    const std::string path =
        writeFile(inDir(dir, "firmware.bin"), bytesText(firmwareBytes(0x2000)));
    auto service = FirmwareUpdaterService::instance();
    ASSERT_TRUE(service->startUpdate(path, "127.0.0.2"));
    ASSERT_TRUE(announceUntilHeard());
    ASSERT_TRUE(waitUntil([&] { return peer.count("WRQ app.bin") == 1; }, 20000));
    const auto first = std::chrono::steady_clock::now();
    const Outcome outcome = waitForTheEnd(20000);
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - first);
    EXPECT_EQ(outcome.state, 6);
    EXPECT_EQ(outcome.progress, 4);
    EXPECT_EQ(peer.count("WRQ app.bin"), 5u);
    EXPECT_GE(took.count(), 4500);
    EXPECT_LE(took.count(), 7000);
    service->clear();
  });
}

TEST(FirmwareUpdaterTest, AbortWhileWaitingReturnsAfterTheWorkerEnded) {
  runInNetworkNamespace({}, [] {
    ScopedThreadRegistry registry;
    TempDir dir;
    auto service = FirmwareUpdaterService::instance();
    const std::string path = writeFile(inDir(dir, "firmware.bin"), "abc");
    ASSERT_TRUE(service->startUpdate(path, "127.0.0.2"));
    ASSERT_TRUE(waitUntil([&] { return service->state == 1; }, 10000));
    EXPECT_TRUE(waitUntil([] { return registryState("FirmwareUpdater") == "RUNNING"; }, 10000));
    service->abort();
    EXPECT_EQ(service->state, 7);
    EXPECT_NE(registryState("FirmwareUpdater"), "RUNNING");
    // The worker is gone: nothing listens any more, a second abort returns at once.
    service->abort();
    EXPECT_EQ(service->state, 7);
    service->clear();
  });
}

TEST(FirmwareUpdaterTest, AbortDuringTheInfoFileReadStartsNoFurtherTransfer) {
  runInNetworkNamespace({}, [] {
    ScopedThreadRegistry registry;
    TempDir dir;
    DevicePeer peer(dir, {"--delay-ms", "600"});
    ASSERT_TRUE(peer.started());
    peer.put("system.bin", littleEndianInfo().bytes());
    peer.put("bootdata.bin", BootData().bytes());
    auto service = FirmwareUpdaterService::instance();
    const std::string path =
        writeFile(inDir(dir, "firmware.bin"), bytesText(firmwareBytes(0x2000)));
    ASSERT_TRUE(service->startUpdate(path, "127.0.0.2"));
    ASSERT_TRUE(announceUntilHeard());
    ASSERT_TRUE(waitUntil([&] { return peer.count("RRQ system.bin") == 1; }, 10000));
    service->abort();
    EXPECT_EQ(service->state, 7);
    // The worker has ended, so it sends nothing more; what it sent before, the device (one
    // packet after another) logged before a request of the test's that came after it.
    EXPECT_NE(registryState("FirmwareUpdater"), "RUNNING");
    {
      boost::asio::io_service io;
      boost::asio::ip::udp::socket s(io, boost::asio::ip::udp::endpoint(boost::asio::ip::udp::v4(), 0));
      const char request[] = "\0\1after-the-abort\0octet";
      s.send_to(boost::asio::buffer(request, sizeof(request) - 1),
                boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::from_string("127.0.0.2"), 69));
    }
    ASSERT_TRUE(waitUntil([&] { return peer.count("RRQ after-the-abort") == 1; }, 10000));
    EXPECT_EQ(peer.count("RRQ bootdata.bin"), 0u);
    EXPECT_EQ(peer.count("WRQ"), 0u);
    EXPECT_EQ(service->state, 7);
    service->clear();
  });
}

TEST(FirmwareUpdaterServiceTest, MissingFirmwareFileLeavesARunningUpdate) {
  runInNetworkNamespace({}, [] {
    TempDir dir;
    DevicePeer peer(dir, {});
    ASSERT_TRUE(peer.started());
    peer.put("system.bin", littleEndianInfo().bytes());
    auto service = FirmwareUpdaterService::instance();
    const std::string path =
        writeFile(inDir(dir, "firmware.bin"), bytesText(firmwareBytes(0x2000)));
    ASSERT_TRUE(service->startUpdate(path, "127.0.0.2"));
    ASSERT_TRUE(waitUntil([&] { return service->state == 1; }, 10000));
    EXPECT_FALSE(service->startUpdate(inDir(dir, "missing.bin"), "127.0.0.2"));
    EXPECT_EQ(service->state, 8);
    // The first update still waits for its device, and goes on to the end.
    ASSERT_TRUE(waitUntil(
        [&] {
          sendAnnouncement();
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          return peer.count("RRQ system.bin") > 0;
        },
        20000));
    EXPECT_EQ(waitForTheEnd().state, 5);
    service->clear();
    EXPECT_EQ(service->state, 0);
  });
}

TEST(FirmwareUpdaterServiceTest, RacingStartsAndAbortsLeaveOneUpdateThatTheLastAbortEnds) {
  runInNetworkNamespace({}, [] {
    TempDir dir;
    auto service = FirmwareUpdaterService::instance();
    const std::string first = writeFile(inDir(dir, "a.bin"), bytesText(firmwareBytes(0x100, 1)));
    const std::string second = writeFile(inDir(dir, "b.bin"), bytesText(firmwareBytes(0x200, 2)));
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 12; ++i) {
          if ((t + i) % 3 == 0) {
            service->abort();
          } else {
            (void)service->startUpdate((t + i) % 2 ? first : second, "127.0.0.2");
          }
          const int state = service->state;
          EXPECT_TRUE(state >= 0 && state <= 10) << state;
        }
      });
    }
    for (auto& t : threads) t.join();
    service->abort();
    EXPECT_EQ(service->state, 7);
    service->clear();
  });
}

TEST(FirmwareUpdaterServiceTest, AnnouncementPortInUseEndsTheUpdate) {
  runInNetworkNamespace({}, [] {
    TempDir dir;
    boost::asio::io_service io;
    boost::asio::ip::udp::socket taken(
        io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::any(), 22022));
    auto service = FirmwareUpdaterService::instance();
    ASSERT_TRUE(service->startUpdate(writeFile(inDir(dir, "f.bin"), "abc"), "127.0.0.2"));
    const Outcome outcome = waitForTheEnd(10000);
    EXPECT_EQ(outcome.state, 6);
    EXPECT_EQ(outcome.progress, 0);
    service->clear();
  });
}

TEST(FirmwareUpdaterServiceTest, AFirmwareFileBeyondThirtyTwoBitsIsRefusedUnread) {
  TempDir dir;
  const std::string path = inDir(dir, "huge.bin");
  writeFile(path, "");
  // Sparse: nothing is written, and the service must not read it either.
  boost::filesystem::resize_file(path, (uint64_t(1) << 32) + 1);
  auto service = FirmwareUpdaterService::instance();
  service->clear();
  EXPECT_FALSE(service->startUpdate(path, "127.0.0.2"));
  EXPECT_EQ(service->state, 8);
  service->clear();
}

}  // namespace
}  // namespace test
}  // namespace trelk
