#pragma once
// The firmware commands that a device's driver pages call: whether the driver bundle's firmware
// is newer than the device's, start the LAN firmware update with it, and poll or abort it. They
// answer through their skin templates; no session key is asked (driver pages call them so).
#include "app/client/impl/magic/magic_command.h"

namespace trelk {

class CheckForUpdateJsonp : public MagicCommand {
 public:
  static constexpr const char* kPath = "/check_for_update_jsonp";
  CheckForUpdateJsonp();
  bool execute(MagicContext& ctx) override;
};

class PerformFirmwareUpdateCommand : public MagicCommand {
 public:
  static constexpr const char* kPath = "/perform_firmware_update";
  PerformFirmwareUpdateCommand();
  bool execute(MagicContext& ctx) override;
};

class PollUpdateStatusJsonp : public MagicCommand {
 public:
  static constexpr const char* kPath = "/poll_update_status_jsonp";
  PollUpdateStatusJsonp();
  bool execute(MagicContext& ctx) override;
};

}  // namespace trelk
