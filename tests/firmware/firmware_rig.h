#pragma once
// The other side of a LAN firmware update in tests: info files of chosen fields, the scripted
// python3 device on 127.0.0.2:69 (tftp_device.py), Debian's tftpd-hpa on 127.0.0.3 behind a UDP
// shim on 127.0.0.2:69, announcements from 127.0.0.2, and the python3 reference image. Run inside
// a network namespace of the test's own (support/network_namespace.h): the ports are fixed.
#include <unistd.h>

#include <cstdint>
#include <string>
#include <vector>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/filesystem.hpp>

#include "support/file_text.h"
#include "support/server_process.h"
#include "support/source_dir.h"
#include "support/temp_dir.h"
#include "support/thread_registry.h"
#include "util/big_endian.h"

namespace trelk {
namespace test {

inline std::string firmwareScript(const std::string& name) {
  return testSourcePath("firmware/" + name);
}

inline std::string bytesText(const std::vector<uint8_t>& bytes) {
  return std::string(bytes.begin(), bytes.end());
}

// An info file of `fileSize` bytes: `head` first, each (offset, value) as a 32-bit field in the
// given order, 0x5A elsewhere; fields beyond the size are cut off with it.
inline std::vector<uint8_t> infoFileBytes(size_t fileSize, size_t layoutSize,
                                          const std::vector<uint8_t>& head, bool little,
                                          const std::vector<std::pair<size_t, uint32_t>>& fields) {
  std::vector<uint8_t> b(std::max(fileSize, layoutSize), 0x5A);
  std::copy(head.begin(), head.end(), b.begin());
  for (const auto& field : fields) {
    if (little) {
      storeLe32(&b[field.first], field.second);
    } else {
      storeBe32(&b[field.first], field.second);
    }
  }
  b.resize(fileSize);
  return b;
}

// "system.bin": byte-order mark FF 00 (little-endian) or 00 FF, then the chosen fields.
struct SystemInfo {
  bool little = true;
  uint32_t limit = 0x100000;
  uint32_t startA = 0;
  uint32_t startB = 0;
  uint32_t imageSize = 0;
  uint32_t checkPosition = 0;
  size_t fileSize = 46;

  std::vector<uint8_t> bytes() const {
    return infoFileBytes(
        fileSize, 46, little ? std::vector<uint8_t>{0xFF, 0x00} : std::vector<uint8_t>{0x00, 0xFF},
        little, {{14, limit}, {26, startA}, {30, startB}, {34, imageSize}, {42, checkPosition}});
  }
};

// "bootdata.bin": 00 00 01 00 (big-endian) or 01 00 00 00 first, then the chosen fields.
struct BootData {
  bool big = true;
  uint32_t limit = 0x100000;
  uint32_t startA = 0;
  uint32_t startB = 0;
  uint32_t imageSize = 0;
  size_t fileSize = 32;

  std::vector<uint8_t> bytes() const {
    return infoFileBytes(fileSize, 32,
                         big ? std::vector<uint8_t>{0, 0, 1, 0} : std::vector<uint8_t>{1, 0, 0, 0},
                         !big, {{8, limit}, {20, startA}, {24, startB}, {28, imageSize}});
  }
};

// Firmware bytes that differ from word to word.
inline std::vector<uint8_t> firmwareBytes(size_t n, uint8_t seed = 1) {
  std::vector<uint8_t> b(n);
  uint32_t x = seed * 2654435761u + 12345;
  for (auto& c : b) {
    x = x * 1103515245u + 12345;
    c = static_cast<uint8_t>(x >> 16);
  }
  return b;
}

// The image tests/firmware/reference_image.py makes of the info file and the firmware.
inline std::string referenceImage(const TempDir& dir, const std::vector<uint8_t>& info,
                                  const std::string& layout, const std::vector<uint8_t>& firmware) {
  const std::string infoPath = writeFile(inDir(dir, "ref-info"), bytesText(info));
  const std::string firmwarePath = writeFile(inDir(dir, "ref-firmware"), bytesText(firmware));
  const std::string out = inDir(dir, "ref-image");
  if (runProgram(
          {"python3", firmwareScript("reference_image.py"), infoPath, layout, firmwarePath, out},
          30000) != 0)
    return "reference failed";
  return fileText(out);
}

// The scripted device: tftp_device.py with the given options, its files in `dir`.
class DevicePeer {
 public:
  DevicePeer(const TempDir& dir, const std::vector<std::string>& options)
      : files_(inDir(dir, "device")) {
    boost::filesystem::create_directories(files_);
    log_ = inDir(dir, "device.log");
    std::vector<std::string> args{
        "python3", firmwareScript("tftp_device.py"), "--dir", files_, "--log", log_};
    args.insert(args.end(), options.begin(), options.end());
    started_ = process_.start(args, inDir(dir, "device.out")) &&
               waitUntil([&] { return count("READY") == 1; }, 20000);
  }
  bool started() const { return started_; }
  void put(const std::string& name, const std::vector<uint8_t>& bytes) {
    writeFile(files_ + "/" + name, bytesText(bytes));
  }
  std::string file(const std::string& name) const { return fileText(files_ + "/" + name); }
  bool has(const std::string& name) const { return boost::filesystem::exists(files_ + "/" + name); }

  std::vector<std::string> lines() const {
    std::vector<std::string> out;
    const std::string text = fileText(log_);
    size_t at = 0;
    while (at < text.size()) {
      const size_t end = text.find('\n', at);
      if (end == std::string::npos) break;  // a line still being written
      out.push_back(text.substr(at, end - at));
      at = end + 1;
    }
    return out;
  }
  // Lines beginning with `prefix`.
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    for (const auto& line : lines()) n += line.compare(0, prefix.size(), prefix) == 0;
    return n;
  }

 private:
  std::string files_;
  std::string log_;
  ServerProcess process_;
  bool started_ = false;
};

// tftpd-hpa (-c: files may be created) serving `dir` on 127.0.0.3:69, reached through the shim on
// 127.0.0.2:69 (run with `shimOptions`, e.g. "--duplicate", "--late").
class TftpdBehindShim {
 public:
  explicit TftpdBehindShim(const TempDir& dir, const std::vector<std::string>& shimOptions = {})
      : files_(inDir(dir, "tftpd")) {
    boost::filesystem::create_directories(files_);
    boost::filesystem::permissions(files_, boost::filesystem::all_all);
    const std::string ready = inDir(dir, "shim.ready");
    std::vector<std::string> shim{"python3",  firmwareScript("udp_shim.py"),
                                  "--listen", "127.0.0.2:69",
                                  "--server", "127.0.0.3:69",
                                  "--ready",  ready};
    shim.insert(shim.end(), shimOptions.begin(), shimOptions.end());
    started_ = tftpd_.start({"/usr/sbin/in.tftpd", "-L", "-c", "-u", "root", "-a", "127.0.0.3:69",
                             "-s", files_},
                            inDir(dir, "tftpd.out")) &&
               shim_.start(shim, inDir(dir, "shim.out")) &&
               waitUntil([&] { return boost::filesystem::exists(ready); }, 20000);
  }
  bool started() const { return started_; }
  void put(const std::string& name, const std::vector<uint8_t>& bytes) {
    writeFile(files_ + "/" + name, bytesText(bytes));
  }
  std::string file(const std::string& name) const { return fileText(files_ + "/" + name); }

 private:
  std::string files_;
  ServerProcess tftpd_;
  ServerProcess shim_;
  bool started_ = false;
};

// One announcement datagram from `from` to the listener's port.
inline void sendAnnouncement(const std::string& from = "127.0.0.2") {
  boost::asio::io_service io;
  boost::asio::ip::udp::socket s(
      io, boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::from_string(from), 0));
  const char text[] = "device here";
  boost::system::error_code ec;
  s.send_to(boost::asio::buffer(text, sizeof(text) - 1),
            boost::asio::ip::udp::endpoint(boost::asio::ip::address_v4::loopback(), 22022), 0, ec);
}

}  // namespace test
}  // namespace trelk
