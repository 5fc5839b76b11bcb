#include "app/common/connection/framing_connection_adapter.h"

#include <cstdlib>
#include <string>
#include <utility>

#include "app/clientpeer/client_peer_connect_data.h"
#include "base/log.h"
#include "comm/framing/framing.h"
#include "util/buffer.h"
#include "util/micro_info.h"

TRELK_LOG_REGISTER(CONNECTION)

namespace trelk {

FramingConnectionAdapter::FramingConnectionAdapter(std::shared_ptr<Framing> framing, bool udev)
    : framing_(std::move(framing)), udev_(udev) {
  setName(framing_->name());
  TLOG_TRACE << "Created framing connection adapter " << static_cast<const void*>(this) << ", udev=" << udev_;
}

FramingConnectionAdapter::FramingConnectionAdapter(std::shared_ptr<Framing> first, std::shared_ptr<Framing> second,
                                                   bool udev)
    : framing_(std::move(first)), secondFraming_(std::move(second)), udev_(udev) {
  setName(secondFraming_->name() + "=>" + framing_->name());
  TLOG_TRACE << "Created framing connection adapter with single framing stream " << static_cast<const void*>(this)
             << ", udev=" << udev_;
}

FramingConnectionAdapter::~FramingConnectionAdapter() {
  const bool openBefore = framing_->isOpen();
  (void)framing_->framingClose();
  TLOG_DEBUG << "Framing reset (isOpen:" << openBefore << "=>" << framing_->isOpen()
             << ", refs:" << framing_.use_count() << "/" << secondFraming_.use_count() << ")";
}

bool FramingConnectionAdapter::create(boost::shared_ptr<AbstractConnection>& out, ClientPeerConnectData& data) {
  std::shared_ptr<Framing> framing = data.createFraming("");
  if (!framing) return false;
  if (data.uState == ClientPeerConnectData::U_NONE) {
    TLOG_ERROR << "only micro devices supported";
    return false;
  }
  TLOG_TRACE << "Creating framing based on connection data (udev=" << 1 << "): " << data;
  auto adapter = boost::shared_ptr<FramingConnectionAdapter>(new FramingConnectionAdapter(std::move(framing), true));
  std::string value;
  if (data.microInfo.getInfo(MicroInfo::VERSION, value)) adapter->setMicroVersion(value);
  if (data.microInfo.getInfo(MicroInfo::URL, value)) {
    adapter->setCustomUrl(value);
    TLOG_INFO << "Using device custom html dd url '" << value << "'";
  } else {
    TLOG_DEBUG << "No custom url override from device";
  }
  out = adapter;
  return true;
}

int FramingConnectionAdapter::mapFramingToConnectionStatus(int framingResult) {
  switch (framingResult) {
    case Framing::SUCCESS:
      return RECEIVED;
    case Framing::NONE_AVAIL:
      return NONE_AVAILABLE;
    case Framing::CLOSED:
      return PEER_CLOSED;
    default:
      return RECEIVE_ERROR;
  }
}

int FramingConnectionAdapter::getReceiveStatus(int microseconds) {
  return mapFramingToConnectionStatus(framing_->getReceiveStatus(microseconds / 1000));
}

int FramingConnectionAdapter::receive(char* buffer, size_t capacity, size_t& received, uint16_t* tag,
                                      std::ostream* /*log*/) {
  IBuffer in(reinterpret_cast<const uint8_t*>(buffer), capacity);
  uint16_t local = 0;
  const Framing::result_t r = framing_->recv(in, tag ? *tag : local, 0, nullptr);
  received = in.used();
  return mapFramingToConnectionStatus(r);
}

int FramingConnectionAdapter::send(const char* data, int length, uint16_t* tag) {
  TLOG(LogMask::TRFFC) << "send(), this=" << desc() << ", len=" << length;
  if (length < 0 || (data == nullptr && length > 0)) {
    TLOG_ERROR << "A framing error occurred when sending, ok was " << Framing::INV_OP;
    return -1;
  }
  OBuffer out(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(length));
  out.iSkip(static_cast<size_t>(length));
  const Framing::result_t r = framing_->send(out, tag ? *tag : 0, false, Framing::Payloads());
  TLOG(LogMask::USER2) << "send, res: " << r;
  switch (r) {
    case Framing::CLOSED:
      TLOG_ERROR << "Framing was closed prior to sending " << static_cast<const void*>(this);
      return -1;
    case Framing::SEND_BUSY:
      return 0;
    case Framing::SUCCESS:
      return length;
    default:
      TLOG_ERROR << "A framing error occurred when sending, ok was " << r;
      return -1;
  }
}

bool FramingConnectionAdapter::close() {
  TLOG_DEBUG << "CLOSE " << desc();
  (void)AbstractConnection::close();
  bool all = framing_->framingClose() == Framing::CLOSED;
  if (secondFraming_) all = (secondFraming_->framingClose() == Framing::CLOSED) && all;
  return all;
}

bool FramingConnectionAdapter::isClosed() { return framing_->isClosed(); }

bool FramingConnectionAdapter::isWriteable() { return !framing_->isClosed(); }

bool FramingConnectionAdapter::isOpen() { return framing_->isOpen(); }

bool FramingConnectionAdapter::isOtherPeerMicroDevice() {
  TLOG_TRACE << "isOtherPeerMicroDevice() returns " << udev_;
  return udev_;
}

bool FramingConnectionAdapter::sendAndReceive(char*, size_t, size_t, size_t&, size_t, size_t, int&, int&) {
  TLOG_FATAL << "Never here point reached: " << "framing() always used";
  logStack(-1, __FILE__, __LINE__, "STACK:", nullptr);
  std::exit(1);
}

}  // namespace trelk
