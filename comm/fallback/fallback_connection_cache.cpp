#include "comm/fallback/fallback_connection_cache.h"

#include <algorithm>
#include <iomanip>
#include <sstream>
#include <boost/date_time/posix_time/posix_time.hpp>

namespace trelk {

FallbackConnectionCache cache__;

namespace {

boost::posix_time::ptime wallClockNow() {
  return boost::posix_time::microsec_clock::local_time();
}

const char* typeText(bool http) { return http ? "HTTP" : "TCP"; }

std::string tsiText(const TSI& tsi) {
  std::ostringstream os;
  os << tsi;
  return os.str();
}

int64_t msSince(const boost::posix_time::ptime& registered, const boost::posix_time::ptime& now) {
  return static_cast<int64_t>((now - registered).total_milliseconds());
}

}  // namespace

bool FallbackConnectionCache::registerFallback(const FallbackConnection* connection, bool http) {
  if (!connection) return false;
  std::lock_guard<std::mutex> lock(mutex_);
  Entry& entry = entries_[connection];
  entry.http = http;
  entry.registered = wallClockNow();
  return true;
}

void FallbackConnectionCache::unregisterFallback(const FallbackConnection* connection) {
  if (!connection) return;
  std::lock_guard<std::mutex> lock(mutex_);
  entries_.erase(connection);
}

bool FallbackConnectionCache::enumFallback(FallbackConnectionCacheVisitorI* visitor) {
  if (!visitor) return true;
  std::lock_guard<std::mutex> lock(mutex_);
  for (const auto& item : entries_) {
    if (!visitor->visit(item.first)) return false;
  }
  return true;
}

std::ostream& FallbackConnectionCache::dump(std::ostream& os) {
  std::lock_guard<std::mutex> lock(mutex_);
  const boost::posix_time::ptime now = wallClockNow();
  size_t width = 10;
  for (const auto& item : entries_) width = std::max(width, item.first->name().size());
  os << "FALLBACK CONNECTIONS: " << entries_.size() << std::endl;
  const int w = static_cast<int>(width);
  os << std::left << std::setw(w) << "Host" << ' ' << std::setw(4) << "type" << ' ' << std::right
     << std::setw(10) << "#read" << ' ' << std::setw(14) << "bytes" << ' ' << std::setw(10)
     << "#write" << ' ' << std::setw(14) << "bytes" << ' ' << std::setw(14) << "ms" << ' '
     << std::setw(6) << "state" << ' ' << std::left << std::setw(25) << "local" << ' '
     << std::setw(25) << "remote" << ' ' << "stream tsi" << std::endl;
  for (const auto& item : entries_) {
    const FallbackConnection& c = *item.first;
    const ConnectionStats stats = c.getConnectionStats();
    os << std::left << std::setw(w) << c.name() << ' ' << std::setw(4) << typeText(item.second.http)
       << ' ' << std::right << std::setw(10) << stats.packetsReceived << ' ' << std::setw(14)
       << stats.bytesReceived << ' ' << std::setw(10) << stats.packetsSent << ' ' << std::setw(14)
       << stats.bytesSent << ' ' << std::setw(14) << msSince(item.second.registered, now) << ' '
       << std::setw(6) << c.stateString() << ' ' << std::left << std::setw(25)
       << c.local().toString() << ' ' << std::setw(25) << c.endpoint().toString() << ' '
       << tsiText(c.tsi()) << std::endl;
  }
  os << std::right;
  return os;
}

std::ostream& FallbackConnectionCache::dumpCompact(std::ostream& os) {
  std::lock_guard<std::mutex> lock(mutex_);
  const boost::posix_time::ptime now = wallClockNow();
  os << "#FB;Host;type;#read;bytes;#write;bytes;ms;state;local;remote;stream tsi" << std::endl;
  for (const auto& item : entries_) {
    const FallbackConnection& c = *item.first;
    const ConnectionStats stats = c.getConnectionStats();
    os << "FB;" << c.name() << ';' << typeText(item.second.http) << ';' << stats.packetsReceived
       << ';' << stats.bytesReceived << ';' << stats.packetsSent << ';' << stats.bytesSent << ';'
       << msSince(item.second.registered, now) << ';' << c.stateString() << ';'
       << c.local().toString() << ';' << c.endpoint().toString() << ';' << tsiText(c.tsi())
       << std::endl;
  }
  return os;
}

Json::Value FallbackConnectionCache::dumpAsJson() {
  std::lock_guard<std::mutex> lock(mutex_);
  const boost::posix_time::ptime now = wallClockNow();
  Json::Value list(Json::arrayValue);
  for (const auto& item : entries_) {
    const FallbackConnection& c = *item.first;
    const ConnectionStats stats = c.getConnectionStats();
    Json::Value entry(Json::objectValue);
    entry["name"] = c.name();
    entry["type"] = typeText(item.second.http);
    entry["numread"] = Json::UInt(static_cast<uint32_t>(stats.packetsReceived));
    entry["readbytes"] = Json::UInt(static_cast<uint32_t>(stats.bytesReceived));
    entry["numwrite"] = Json::UInt(static_cast<uint32_t>(stats.packetsSent));
    entry["writebytes"] = Json::UInt(static_cast<uint32_t>(stats.bytesSent));
    entry["ms"] = Json::UInt(static_cast<uint32_t>(msSince(item.second.registered, now)));
    entry["state"] = c.stateString();
    entry["local"] = c.local().toString();
    entry["remote"] = c.endpoint().toString();
    entry["tsi"] = tsiText(c.tsi());
    list.append(entry);
  }
  return list;
}

bool FallbackConnectionRegister(const FallbackConnection* connection, bool http) {
  return cache__.registerFallback(connection, http);
}

void FallbackConnectionUnregister(const FallbackConnection* connection) {
  cache__.unregisterFallback(connection);
}

bool FallbackConnectionsEnumerate(FallbackConnectionCacheVisitorI* visitor) {
  return cache__.enumFallback(visitor);
}

Json::Value FallbackConnectionCacheAsJson() { return cache__.dumpAsJson(); }

std::ostream& FallbackConnectionPrintStats(std::ostream& os, bool compact) {
  return compact ? cache__.dumpCompact(os) : cache__.dump(os);
}

std::ostream& operator<<(std::ostream& os, const FallbackConnectionCachePrint& print) {
  return FallbackConnectionPrintStats(os, print.compact);
}

}  // namespace trelk
