#pragma once
// Status codes of the client API. Every call answers with one of these; the event code of a
// failure, where there is one, comes in an out-parameter or inside a JSON error text.

namespace trelk {

enum TrelkStatus : int {
  TRELK_OK = 0,
  TRELK_FAILED = 1,
  // The client application could not start in the user data directory.
  TRELK_STARTUP_FAILED = 2,
  // Start-up has not run, failed, or shut-down has begun.
  TRELK_NOT_INITIALIZED = 3,
  // No open session has this handle.
  TRELK_INVALID_HANDLE = 4,
  // The user data directory cannot be used.
  TRELK_DATA_DIR_ERROR = 18,
  // The failure is described by the JSON text handed out instead of a result.
  TRELK_FAILED_WITH_JSON_MESSAGE = 26,
  // One past the last status.
  TRELK_STATUS_END = 27,
};

}  // namespace trelk
