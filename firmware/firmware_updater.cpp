#include "firmware/firmware_updater.h"

#include <set>
#include <vector>

#include "base/log.h"
#include "base/trelkthreadcache.h"
#include "firmware/announcement_listener.h"
#include "firmware/datagram_wait.h"
#include "firmware/firmware_image.h"
#include "firmware/tftp_client.h"

TRELK_LOG_REGISTER(INSTALLER)

namespace {

// Update states.
constexpr int kWaiting = 1;
constexpr int kAnnounced = 2;
constexpr int kUploadBegins = 3;
constexpr int kTransferProgress = 4;
constexpr int kWritten = 5;
constexpr int kFailed = 6;
constexpr int kAborted = 7;
// Causes of kFailed.
constexpr int kNoInfoFile = 1;
constexpr int kFirmwareTooShort = 2;
constexpr int kFirmwareTooLong = 3;
constexpr int kUploadFailed = 4;

constexpr int kTftpBlockDone = 2;
constexpr auto kAnnouncementPoll = std::chrono::milliseconds(10);
// Senders of other announcements logged per update; later ones are dropped silently.
constexpr size_t kLoggedStrangers = 16;

const char kSystemInfo[] = "system.bin";
const char kBootData[] = "bootdata.bin";
const char kImageName[] = "app.bin";

}  // namespace

std::shared_ptr<FirmwareUpdater> FirmwareUpdater::createUpdater(
    std::shared_ptr<trelk::Clock> clock, firmware::NeighbourLookup neighbours) {
  return std::shared_ptr<FirmwareUpdater>(
      new FirmwareUpdater(std::move(clock), std::move(neighbours)));
}

FirmwareUpdater::FirmwareUpdater(std::shared_ptr<trelk::Clock> clock,
                                 firmware::NeighbourLookup neighbours)
    : clock_(std::move(clock)), neighbours_(std::move(neighbours)) {}

FirmwareUpdater::~FirmwareUpdater() = default;

void FirmwareUpdater::setProgressReportCallback(std::shared_ptr<IProgressReporter> reporter) {
  std::lock_guard<std::mutex> lock(mutex_);
  reporter_ = std::move(reporter);
}

void FirmwareUpdater::reportProgress(int state, int progress, int max) {
  std::shared_ptr<IProgressReporter> reporter;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    lastState_ = state;
    lastProgress_ = progress;
    lastMax_ = max;
    reporter = reporter_;
  }
  if (reporter) reporter->reportProgress(state, progress, max);
}

void FirmwareUpdater::getProgressReport(int& state, int& progress, int& max) const {
  std::lock_guard<std::mutex> lock(mutex_);
  state = lastState_;
  progress = lastProgress_;
  max = lastMax_;
}

bool FirmwareUpdater::doUpdate(const uint8_t* data, uint32_t length, const std::string& name) {
  std::lock_guard<std::mutex> lock(threadMutex_);
  if (thread_) {
    TLOG_ERROR << "Firmware update already started on this updater";
    return true;
  }
  if (!device_.parse(name)) {
    TLOG_ERROR << "Firmware update refused: '" << name
               << "' names no device (an IPv4 or MAC address)";
    return false;
  }
  active_ = true;
  abortRequested_ = false;
  data_ = data;
  length_ = length;
  std::shared_ptr<FirmwareUpdater> self = shared_from_this();
  thread_ = std::make_shared<trelk::TrelkBasicThread>(kThreadName,
                                                      [self](const std::string&) { self->run(); });
  if (!thread_->joinable()) active_ = false;
  return true;
}

void FirmwareUpdater::abortUpdate() {
  if (active_) {
    abortRequested_ = true;
    std::lock_guard<std::mutex> lock(mutex_);
    if (client_) client_->abortTransfer();
  }
  // Joined even when the worker has just cleared `active`: on return it no longer runs, so the
  // firmware bytes may go.
  std::lock_guard<std::mutex> lock(threadMutex_);
  if (thread_ && thread_->joinable() && thread_->get_id() != boost::this_thread::get_id()) {
    bool interrupted = false;
    thread_->join(&interrupted);
  }
}

void FirmwareUpdater::finish(int state, int progress) {
  reportProgress(state, progress, -1);
  active_ = false;
}

bool FirmwareUpdater::abortedAt(const char* step) {
  if (!abortRequested_) return false;
  TLOG_INFO << "Firmware update aborted " << step;
  finish(kAborted, -1);
  return true;
}

std::shared_ptr<TftpClient> FirmwareUpdater::replaceClient(
    const boost::asio::ip::address_v4& device) {
  auto client = std::make_shared<TftpClient>(io_, device, clock_);
  client->setProgressReportCallback(std::make_shared<TFtpProgressMapper>(weak_from_this()));
  std::shared_ptr<TftpClient> old;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    old = client_;
    client_ = client;
  }
  return client;
}

bool FirmwareUpdater::waitForAnnouncement(boost::asio::ip::address_v4& device) {
  boost::system::error_code ec;
  const auto listener = std::make_unique<AnnouncementListener>(io_, ec);
  if (ec) {
    TLOG_ERROR << "Cannot listen for device announcements on UDP port "
               << AnnouncementListener::kPort << ": " << ec.message();
    finish(kFailed, -1);
    return false;
  }
  boost::asio::ip::udp::endpoint sender;
  std::set<boost::asio::ip::address_v4> strangers;  // those logged, bounded
  for (;;) {
    if (listener->getAnnouncement(sender)) {
      const auto from = sender.address().to_v4();
      if (device_.matches(from, neighbours_)) break;
      if (strangers.size() < kLoggedStrangers && strangers.insert(from).second) {
        TLOG_WARN << "Dropped an announcement from " << from << ": the update is for " << device_;
      }
      if (abortedAt("while waiting for the announcement")) return false;
      continue;
    }
    (void)firmware::waitReadable(listener->nativeHandle(), *clock_,
                                 clock_->now() + kAnnouncementPoll, &abortRequested_);
    if (abortedAt("while waiting for the announcement")) return false;
  }
  device = sender.address().to_v4();
  TLOG_INFO << "Device " << device << " announced itself for a firmware update";
  return true;
}

void FirmwareUpdater::run() {
  TrelkThreadCache_RegisterCurrentThread(kThreadName);
  struct Leave {
    ~Leave() { TrelkThreadCache_UnregisterCurrentThread(); }
  } leave;
  try {
    runSteps();
  } catch (const std::exception& e) {
    TLOG_ERROR << "Firmware update ended by an exception: " << e.what();
    finish(kFailed, -1);
  } catch (...) {
    TLOG_ERROR << "Firmware update ended by an unknown exception";
    finish(kFailed, -1);
  }
}

void FirmwareUpdater::runSteps() {
  reportProgress(kWaiting, -1, -1);
  boost::asio::ip::address_v4 device;
  if (!waitForAnnouncement(device)) return;
  reportProgress(kAnnounced, -1, -1);
  std::shared_ptr<TftpClient> client = replaceClient(device);
  if (abortedAt("before reading the info file")) return;
  FirmwarePlan plan;
  if (!readInfoFile(*client, device, plan)) return;
  switch (checkFirmwareLength(plan, length_)) {
    case FirmwareFit::kTooLong:
      TLOG_WARN << "Firmware of " << length_ << " bytes is longer than the device accepts ("
                << plan.limit << ")";
      finish(kFailed, kFirmwareTooLong);
      return;
    case FirmwareFit::kTooShort:
      TLOG_WARN << "Firmware of " << length_ << " bytes is shorter than its start offset "
                << plan.start;
      finish(kFailed, kFirmwareTooShort);
      return;
    case FirmwareFit::kFits:
      break;
  }
  std::vector<uint8_t> image = buildFirmwareImage(plan, data_, length_);
  reportProgress(kUploadBegins, 0, static_cast<int>(image.size()));
  if (abortedAt("before the upload")) return;
  if (client->put(image.data(), image.size(), kImageName)) {
    TLOG_INFO << "Firmware image of " << image.size() << " bytes written to " << device;
    finish(kWritten, -1);
    return;
  }
  if (abortedAt("during the upload")) return;
  TLOG_WARN << "Firmware upload to " << device << " failed";
  finish(kFailed, kUploadFailed);
}

bool FirmwareUpdater::readInfoFile(TftpClient& client, const boost::asio::ip::address_v4& device,
                                   FirmwarePlan& plan) {
  std::vector<uint8_t> info(kInfoFileBufferSize);
  size_t received = 0;
  InfoFileFault fault = InfoFileFault::kNone;
  bool usable = false;
  if (client.get(kSystemInfo, info.data(), info.size(), received)) {
    usable = readSystemInfo(info.data(), received, plan, fault);
  } else {
    if (abortedAt("while reading system.bin")) return false;
    if (!client.get(kBootData, info.data(), info.size(), received)) {
      if (abortedAt("while reading bootdata.bin")) return false;
      TLOG_WARN << "No info file could be read from " << device;
      finish(kFailed, kNoInfoFile);
      return false;
    }
    usable = readBootData(info.data(), received, plan, fault);
  }
  if (abortedAt("after reading the info file")) return false;
  if (!usable) {
    TLOG_WARN << "Unusable info file of " << received << " bytes from " << device << ": " << fault;
    finish(kFailed, kNoInfoFile);
    return false;
  }
  return true;
}

void TFtpProgressMapper::reportProgress(int state, int progress, int max) {
  if (state != kTftpBlockDone) return;
  if (auto updater = updater_.lock()) updater->reportProgress(kTransferProgress, progress, max);
}
