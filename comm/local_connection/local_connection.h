#pragma once
// One local connection attempt to a named device: find it on the LAN, then connect the way its
// announcement and the stored key allow (pre-shared key, unencrypted, or hand it back for the
// legacy path), and report one result. Nothing blocks the caller; every step runs on the
// shared io-service pool, the attempt's own work on its strand.
#include <functional>
#include <memory>

#include <boost/asio/io_context.hpp>
#include <boost/asio/strand.hpp>
#include <boost/system/error_code.hpp>

#include "comm/framing/connection_settings.h"
#include "comm/local_connection/local_connection_types.h"
#include "comm/local_connection/local_discovered_peer.h"
#include "comm/local_connection/local_discovery_search.h"
#include "comm/local_connection/local_psk_connection.h"
#include "comm/local_connection/local_unencrypted_connection.h"

namespace trelk {

class LocalConnectionImpl : public std::enable_shared_from_this<LocalConnectionImpl> {
 public:
  typedef std::function<void(LocalConnectionResult)> callback_t;

  // Copies the options, makes the strand; starts nothing. Without a port in the options the
  // search goes to the settings' device port, read as it starts.
  LocalConnectionImpl(LocalConnectionOptions options, LocalDiscoverySearch::starter_t discovery,
                      ConnectionSettingsSource settings = configurationSettings());
  ~LocalConnectionImpl();

  // Starts the discovery. Called once, by the front.
  void init(callback_t callback);
  // Ends the attempt; from any thread, any number of times. Still discovering: error 16;
  // connecting: error 18; reported already: nothing more.
  void abort();

 private:
  void deviceDiscovered(const boost::system::error_code& ec, const LocalDiscoveredPeer& peer);
  void createPskConnection(const LocalDiscoveredPeer& peer);
  void createUnencryptedConnection(const LocalDiscoveredPeer& peer);
  void createLegacyConnection(const LocalDiscoveredPeer& peer);
  void abortTask();
  template <typename SubResult>
  std::function<void(SubResult)> subCallback();
  // The one report of the attempt; later ones are dropped. On the strand.
  void report(LocalConnectionResult result);

  std::unique_ptr<LocalDiscoverySearch> discovery_;
  std::unique_ptr<LocalUnencryptedConnection> unencrypted_;
  std::unique_ptr<LocalPskConnection> psk_;
  const LocalConnectionOptions options_;
  boost::asio::strand<boost::asio::io_context::executor_type> strand_;
  const LocalDiscoverySearch::starter_t startDiscovery_;
  const ConnectionSettingsSource settings_;
  callback_t callback_;  // empty once reported
  bool aborted_ = false;
};

class LocalConnection {
 public:
  typedef LocalConnectionImpl::callback_t callback_t;

  // Starts the attempt at once; `discovery` starts the LAN search for the device. The callback
  // runs later on a pool worker and must not block.
  LocalConnection(LocalConnectionOptions options, callback_t callback,
                  LocalDiscoverySearch::starter_t discovery,
                  ConnectionSettingsSource settings = configurationSettings());
  // Aborts.
  ~LocalConnection();
  LocalConnection(const LocalConnection&) = delete;
  LocalConnection& operator=(const LocalConnection&) = delete;

  void abort();

 private:
  std::shared_ptr<LocalConnectionImpl> impl_;
};

}  // namespace trelk
