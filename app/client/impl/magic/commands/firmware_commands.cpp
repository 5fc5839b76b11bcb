#include "app/client/impl/magic/commands/firmware_commands.h"

#include "app/client/impl/magic/commands/jsonp_answers.h"
#include "app/client/impl/magic/magic_context.h"
#include "app/client/impl/magic/magic_parameters.h"
#include "base/log.h"
#include "firmware/firmware_updater_service.h"
#include "firmware/html_dd_based_firmware_update.h"

TRELK_LOG_REGISTER(BROWSER)

namespace trelk {

namespace {
const char kCurrentVersion[] = "currentVersion";
const char kHost[] = "host";
const char kMacAddr[] = "macAddr";
const char kAction[] = "action";
const char kAbort[] = "abort";

const char* boolText(bool b) { return b ? "true" : "false"; }
}  // namespace

// --- /check_for_update_jsonp ---

CheckForUpdateJsonp::CheckForUpdateJsonp()
    : MagicCommand(kPath, "Returns json object with info about update status",
                   "check_for_update_jsonp.tpt", true) {
  addMandatoryParameter(kCurrentVersion);
  addMandatoryParameter(kHost);
}

bool CheckForUpdateJsonp::execute(MagicContext& ctx) {
  if (!validateMandatoryInput(ctx)) return true;
  HtmlDdBasedFirmwareUpdate update(ctx.params().get(kHost));
  const bool newer = update.shouldInstall(ctx.params().get(kCurrentVersion));
  std::string version;
  (void)update.version(version);
  ctx.params().set("check_ok", "true", false);
  ctx.params().set("should_update", boolText(newer), false);
  ctx.params().set("new_version", version, false);
  render(ctx);
  setJsonpMimeType(ctx);
  return true;
}

// --- /perform_firmware_update ---

PerformFirmwareUpdateCommand::PerformFirmwareUpdateCommand()
    : MagicCommand(kPath, "Perform firmware update", "perform_firmware_update.tpt", true) {
  addMandatoryParameter(kCurrentVersion);
  addMandatoryParameter(kHost);
  addMandatoryParameter(kMacAddr);
}

bool PerformFirmwareUpdateCommand::execute(MagicContext& ctx) {
  if (!validateMandatoryInput(ctx)) return true;
  auto service = FirmwareUpdaterService::instance();
  HtmlDdBasedFirmwareUpdate update(ctx.params().get(kHost));
  std::string version;
  std::string firmware;
  if (!update.shouldInstall(ctx.params().get(kCurrentVersion))) {
    service->forceState(FirmwareUpdaterService::kNotNewer);
  } else if (update.version(version) && update.firmwareFilename(firmware)) {
    ctx.params().set("newVersion", version, false);
    // A failure shows in the service's state (8 or 6).
    (void)service->startUpdate(firmware, ctx.params().get(kMacAddr));
  } else {
    service->forceState(FirmwareUpdaterService::kNoFirmwareFile);
  }
  render(ctx);
  setJsonpMimeType(ctx, "text/html");
  return true;
}

// --- /poll_update_status_jsonp ---

PollUpdateStatusJsonp::PollUpdateStatusJsonp()
    : MagicCommand(kPath, "Returns json object with info about in-progress firmware update",
                   "poll_update_status_jsonp.tpt", true) {}

bool PollUpdateStatusJsonp::execute(MagicContext& ctx) {
  auto service = FirmwareUpdaterService::instance();
  std::string action;
  if (ctx.params().get(kAction, action) && action == kAbort) {
    TLOG_DEBUG << "Firmware update abort requested";
    service->abort();
  }
  const int state = service->state;
  const int progress = service->progress;
  const int max = service->max;
  const bool inactive = state == FirmwareUpdaterService::kNoFirmwareFile ||
                        state == FirmwareUpdaterService::kStarting;
  ctx.params().set("update_active", boolText(!inactive), false);
  ctx.params().set("state", std::to_string(state), false);
  ctx.params().set("progress", std::to_string(progress), false);
  ctx.params().set("max", std::to_string(max), false);
  render(ctx);
  setJsonpMimeType(ctx);
  return true;
}

}  // namespace trelk
