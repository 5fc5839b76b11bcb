#include "comm/framing/connection_settings.h"

#include "base/configuration.h"

namespace trelk {

ConnectionSettings ConnectionSettings::fromConfiguration() {
  Configuration& c = *Configuration::instance;
  ConnectionSettings s;
  s.keepAliveIntervalMs = c.microKeepAliveInterval(false);
  s.keepAliveTimeOutMs = c.microKeepAliveTimeOut(false);
  s.rendezvousTimeoutMs = c.rendezvousTimeout(false);
  s.socketsForSymNatTraversal = c.socketsForSymNatTraversal(false);
  s.tcpNoDelay = c.fallbackTcpNoDelay(false);
  s.relayKeepAlive = c.enableTcpRelayKeepAlive(false);
  s.streamDefaultTimeoutMsec = c.streamDefaultTimeoutMsec(false);
  s.streamMinRetrans = c.streamMinRetrans(false);
  s.streamMaxRetransmissionTime = c.streamMaxRetransmissionTime(false);
  s.devicePort = static_cast<uint16_t>(c.uDevicePort(false));
  s.websocketStdoutLogging = c.enableWebsocketStdoutLogging(false) != 0;
  s.connectionEventLoops = c.connectionEventLoops(false);
  return s;
}

ConnectionSettingsSource configurationSettings() { return &ConnectionSettings::fromConfiguration; }

ConnectionSettingsSource fixedSettings(const ConnectionSettings& settings) {
  return [settings] { return settings; };
}

}  // namespace trelk
