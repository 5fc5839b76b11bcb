#pragma once
// One firmware update of a LAN device, on its own thread "FirmwareUpdater": wait for the
// announcement of the device the update is for (device_match.h; datagrams of other senders are
// logged and dropped), read its info file over TFTP ("system.bin", else "bootdata.bin"), build the
// image it asks for and write it as "app.bin".
//
// Update states reported (state, progress, max): 1 waiting for the announcement, 2 announced,
// 3 image built (0, image size), 4 a TFTP block done (bytes so far, image size or -1 while
// reading), 5 written, 6 failed (progress: 1 no usable info file, 2 firmware shorter than the
// start offset, 3 firmware longer than the device's limit, 4 upload failed), 7 aborted.
//
// An abort is never lost: the worker ends at its next step with state 7 and starts no further
// transfer. abortUpdate waits for the worker to end (at most the rest of a running exchange).
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/asio/io_service.hpp>
#include <boost/asio/ip/address_v4.hpp>

#include "base/trelkthreadbasic.h"
#include "firmware/device_match.h"
#include "firmware/iprogress_reporter.h"
#include "util/clock.h"

class TftpClient;
struct FirmwarePlan;

class FirmwareUpdater : public IProgressReporter,
                        public std::enable_shared_from_this<FirmwareUpdater> {
 public:
  static constexpr const char* kThreadName = "FirmwareUpdater";
  // The receive buffer of an info file.
  static constexpr size_t kInfoFileBufferSize = 65536;

  // `neighbours` maps an announcement's sender to its MAC when the update names a MAC.
  static std::shared_ptr<FirmwareUpdater> createUpdater(
      std::shared_ptr<trelk::Clock> clock = trelk::realClock(),
      firmware::NeighbourLookup neighbours = firmware::kernelNeighbour);
  ~FirmwareUpdater() override;

  void setProgressReportCallback(std::shared_ptr<IProgressReporter> reporter);
  // Starts the worker on `length` bytes at `data`, which must stay valid until the worker has
  // ended (abortUpdate, or isActive false). `name` is the device's IPv4 or MAC address; false,
  // logged, when it is neither. Else true (a thread that cannot be created is logged and leaves
  // the update inactive).
  bool doUpdate(const uint8_t* data, uint32_t length, const std::string& name);
  // Sets the abort, stops the running transfer and waits for the worker to end. Any thread but
  // the worker's own.
  void abortUpdate();
  bool isActive() const { return active_; }
  void getProgressReport(int& state, int& progress, int& max) const;

  // Stores the triple and forwards it to the reporter.
  void reportProgress(int state, int progress, int max) override;

 private:
  FirmwareUpdater(std::shared_ptr<trelk::Clock> clock, firmware::NeighbourLookup neighbours);
  void run();
  void runSteps();
  // The info file read and checked into `plan`; false when the update ended (reported).
  bool readInfoFile(TftpClient& client, const boost::asio::ip::address_v4& device,
                    FirmwarePlan& plan);
  // The worker's steps; each returns false when the update ended (reported).
  bool waitForAnnouncement(boost::asio::ip::address_v4& device);
  bool abortedAt(const char* step);
  void finish(int state, int progress);
  std::shared_ptr<TftpClient> replaceClient(const boost::asio::ip::address_v4& device);

  boost::asio::io_service io_;
  std::shared_ptr<trelk::Clock> clock_;
  const firmware::NeighbourLookup neighbours_;
  firmware::DeviceMatch device_;  // set by doUpdate before the worker starts
  std::atomic<bool> active_{false};
  std::atomic<bool> abortRequested_{false};
  const uint8_t* data_ = nullptr;
  uint32_t length_ = 0;

  mutable std::mutex mutex_;  // guards the fields below
  std::shared_ptr<IProgressReporter> reporter_;
  int lastState_ = 0;
  int lastProgress_ = 0;
  int lastMax_ = 0;
  std::shared_ptr<TftpClient> client_;  // the current attempt's

  std::mutex threadMutex_;  // one start or join at a time
  std::shared_ptr<trelk::TrelkBasicThread> thread_;
};

// Forwards a transfer's block progress (TFTP state 2) to the updater as update state 4; drops the
// other TFTP states. Holds the updater weakly: the updater owns the client that owns the mapper.
class TFtpProgressMapper : public IProgressReporter {
 public:
  explicit TFtpProgressMapper(std::weak_ptr<FirmwareUpdater> updater)
      : updater_(std::move(updater)) {}
  void reportProgress(int state, int progress, int max) override;

 private:
  std::weak_ptr<FirmwareUpdater> updater_;
};
