#pragma once
// What the connection layers take of the configuration, in one struct, and the source they read
// it from. The layers read their source at the moment the configuration was read there before
// (a carrier's keep-alive when it is asked, a rendezvous when it starts, a relay when it has
// connected), so a changed configuration still takes effect where it did; tests hand in fixed
// values instead.
#include <cstdint>
#include <functional>

namespace trelk {

struct ConnectionSettings {
  // Milliseconds between keep-alives on a device connection, and of silence that ends it.
  int64_t keepAliveIntervalMs = 0;
  int64_t keepAliveTimeOutMs = 0;
  // How long a UDP rendezvous may run, and the most sockets it holds behind an own symmetric NAT.
  int64_t rendezvousTimeoutMs = 0;
  int64_t socketsForSymNatTraversal = 0;
  // TCP_NODELAY on a relay's TCP connection; the keep-alive flag a relay asks its gateway for.
  bool tcpNoDelay = true;
  bool relayKeepAlive = true;
  // A stream's first retransmission time-out, fewest retransmissions and longest retransmission
  // time, read as it opens.
  int64_t streamDefaultTimeoutMsec = 0;
  int64_t streamMinRetrans = 0;
  int64_t streamMaxRetransmissionTime = 0;
  // Receive and send buffer bytes asked for on a UDP carrier's socket: a stream's burst of
  // datagrams must fit while the reader is busy (the system default holds about 150).
  static constexpr int64_t kDefaultUdpSocketBufferBytes = 4 * 1024 * 1024;
  int64_t udpSocketBufferBytes = kDefaultUdpSocketBufferBytes;
  // The UDP port a LAN search for a device goes to when the attempt names none.
  uint16_t devicePort = 0;
  // The websocket library's own access and error lines on stdout, read as a websocket loop starts.
  bool websocketStdoutLogging = false;
  // The connections' event loops (util/trelk_event_loops.h); 0, below 0 or above 1024: one per
  // core. Read by the first connection that makes the set, which keeps its count until the pool's
  // cleanup.
  int64_t connectionEventLoops = 0;

  // The configured values, read now.
  static ConnectionSettings fromConfiguration();
};

// Hands out the settings when they are used.
using ConnectionSettingsSource = std::function<ConnectionSettings()>;

// The source that reads the configuration at each use.
ConnectionSettingsSource configurationSettings();
// A source that always gives `settings`.
ConnectionSettingsSource fixedSettings(const ConnectionSettings& settings);

}  // namespace trelk
