#include "firmware/firmware_updater_service.h"

#include <fstream>
#include <iterator>

#include "base/log.h"

TRELK_LOG_REGISTER(INSTALLER)

namespace trelk {

std::shared_ptr<FirmwareUpdaterService> FirmwareUpdaterService::instance() {
  static std::mutex mutex;
  // Never destroyed: a worker may still report while the process exits.
  static std::shared_ptr<FirmwareUpdaterService>* service = nullptr;
  std::lock_guard<std::mutex> lock(mutex);
  if (!service) service = new std::shared_ptr<FirmwareUpdaterService>(new FirmwareUpdaterService());
  return *service;
}

void FirmwareUpdaterService::init() {
  progress = 0;
  state = kStarting;
}

void FirmwareUpdaterService::reportProgress(int newState, int newProgress, int newMax) {
  state = newState;
  if (newProgress > 0) progress = newProgress;
  if (newMax > 0) max = newMax;
}

std::shared_ptr<FirmwareUpdater> FirmwareUpdaterService::currentUpdater() {
  std::lock_guard<std::mutex> lock(mutex_);
  return updater_;
}

bool FirmwareUpdaterService::startUpdate(const std::string& firmwarePath,
                                         const std::string& macAddr) {
  std::lock_guard<std::mutex> start(startMutex_);
  progress = 0;
  max = 0;
  state = kStarting;
  std::ifstream in(firmwarePath, std::ios::binary);
  if (!in) {
    TLOG_WARN << "Cannot open firmware file " << firmwarePath;
    state = kNoFirmwareFile;
    return false;
  }
  in.seekg(0, std::ios::end);
  const std::streamoff size = in.tellg();
  in.seekg(0, std::ios::beg);
  if (size < 0 || uint64_t(size) > UINT32_MAX) {
    TLOG_WARN << "Firmware file " << firmwarePath << " is too large or unreadable";
    state = kNoFirmwareFile;
    return false;
  }
  auto bytes = std::make_shared<std::vector<uint8_t>>((std::istreambuf_iterator<char>(in)),
                                                      std::istreambuf_iterator<char>());
  if (in.bad() || bytes->size() != uint64_t(size)) {
    TLOG_WARN << "Cannot read firmware file " << firmwarePath;
    state = kNoFirmwareFile;
    return false;
  }
  abortLocked();
  // The stopped update's last reports belong to it, not to this one.
  progress = 0;
  max = 0;
  state = kStarting;
  auto updater = FirmwareUpdater::createUpdater();
  updater->setProgressReportCallback(shared_from_this());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    firmware_ = bytes;
    updater_ = updater;
  }
  TLOG_INFO << "Starting firmware update with " << firmwarePath << " (" << bytes->size()
            << " bytes)";
  if (updater->doUpdate(bytes->data(), static_cast<uint32_t>(bytes->size()), macAddr)) return true;
  state = kFailed;
  std::lock_guard<std::mutex> lock(mutex_);
  updater_.reset();
  return false;
}

void FirmwareUpdaterService::abort() {
  // After a start in progress, so that the abort reaches the update it starts.
  std::lock_guard<std::mutex> start(startMutex_);
  abortLocked();
}

void FirmwareUpdaterService::abortLocked() {
  if (auto updater = currentUpdater()) updater->abortUpdate();
}

void FirmwareUpdaterService::clear() {
  std::lock_guard<std::mutex> start(startMutex_);
  abortLocked();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    updater_.reset();
    firmware_.reset();
  }
  progress = 0;
  max = 0;
  state = kNothingYet;
}

}  // namespace trelk
