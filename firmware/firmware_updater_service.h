#pragma once
// The process-wide LAN firmware update: at most one FirmwareUpdater at a time, and the state the
// web UI polls. Web UI request threads start, abort and force; the update's worker reports.
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "firmware/firmware_updater.h"
#include "firmware/iprogress_reporter.h"

namespace trelk {

class FirmwareUpdaterService : public IProgressReporter,
                               public std::enable_shared_from_this<FirmwareUpdaterService> {
 public:
  // The update states; the poll command reports them as numbers.
  enum state_t {
    kNothingYet = 0,
    kWaitingForDevice = 1,
    kDeviceAnnounced = 2,
    kUploadBegins = 3,
    kTransferProgress = 4,
    kWritten = 5,
    kFailed = 6,  // progress: 1 no info file, 2 firmware too short, 3 too long, 4 upload failed
    kAborted = 7,
    kNoFirmwareFile = 8,
    kStarting = 9,
    kNotNewer = 10,
  };

  // Made on first use; kept until the process ends.
  static std::shared_ptr<FirmwareUpdaterService> instance();

  // progress 0, state 9.
  void init();
  // Reads the firmware file and starts an update with it, replacing (and first stopping) a
  // running one. False with state 8 when the file cannot be read (a running update goes on).
  bool startUpdate(const std::string& firmwarePath, const std::string& macAddr);
  // Stops a running update and waits for its worker to end; one that is being started is
  // stopped once it has started.
  void abort();
  void forceState(int newState) { state = newState; }
  // state always; progress and max only by values above 0.
  void reportProgress(int newState, int newProgress, int newMax) override;

  // Stops any update and clears everything, as at creation (tests).
  void clear();

  // Read directly by the poll command.
  std::atomic<int> progress{0};
  std::atomic<int> max{0};
  std::atomic<int> state{kNothingYet};

 private:
  FirmwareUpdaterService() = default;
  std::shared_ptr<FirmwareUpdater> currentUpdater();
  void abortLocked();  // under startMutex_

  std::mutex startMutex_;  // one start, abort or clear at a time; held while an update stops
  std::mutex mutex_;       // guards the two fields below
  std::shared_ptr<FirmwareUpdater> updater_;
  // Belongs to the service; the updater reads it until its worker has ended.
  std::shared_ptr<const std::vector<uint8_t>> firmware_;
};

}  // namespace trelk
