#pragma once
// The fixed transport policy of every HTTP(S) exchange, handed to the client by whoever makes
// it; the defaults are the engine's.
#include <chrono>
#include <string>

namespace trelk {

struct CurlSettings {
  // Bounds the TCP connect and the TLS handshake together.
  std::chrono::milliseconds connectTimeout{15000};
  // A transfer slower than lowSpeedLimit bytes per second for lowSpeedTime is aborted: with no
  // whole-transfer time-out this is what ends a stalled server.
  long lowSpeedLimit = 1;
  std::chrono::seconds lowSpeedTime{15};
  // The CA bundle, relative to the user data directory or the resource directory.
  std::string caBundleName = "roots/cacert.pem";

  // The defaults with the CA bundle named by the keys caBundleDir and caBundleFile.
  static CurlSettings fromConfiguration();
};

}  // namespace trelk
