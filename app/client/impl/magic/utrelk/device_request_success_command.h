#pragma once
// The answer to a successful device call: the call's JSON for a query whose response is in JSON
// format, else the query's driver template with the reply's values, or the generated form page
// with the reply's rows when the bundle lacks that template. Made for one request; no state.
#include "app/client/impl/utrelk/query_instance.h"

namespace trelk {

class MagicContext;

class DeviceRequestSuccessCommand {
 public:
  // The JSON answer's mime type: a page of the web UI loads it as text.
  static constexpr const char* kJsonMimeType = "text/html; charset=utf-8";

  DeviceRequestSuccessCommand() = default;
  virtual ~DeviceRequestSuccessCommand() = default;
  DeviceRequestSuccessCommand(const DeviceRequestSuccessCommand&) = delete;
  DeviceRequestSuccessCommand& operator=(const DeviceRequestSuccessCommand&) = delete;

  // True when the answer holds a document or an error page; false, nothing produced, without an
  // instance, user data directory or template path, or when the common symbols cannot be set.
  virtual bool handleUtrelkTaskComplete(MagicContext* context, QueryInstancePtr instance);
};

}  // namespace trelk
