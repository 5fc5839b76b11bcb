#pragma once
// One handshake message: a packet, the name of the handshake state it was made in, and whether it
// is resent while unanswered. Builders leave a facade without packet when they cannot build;
// readers leave it invalid. Held by boost shared pointers; a facade never changes once its
// factory returned it, so resending repeats the same bytes.
#include <iosfwd>
#include <memory>
#include <string>

#include <boost/noncopyable.hpp>
#include <boost/shared_ptr.hpp>

#include "comm/packet/header.h"
#include "comm/packet/packet.h"
#include "comm/packet/payload_typed_buf.h"
#include "util/buffer.h"
#include "util/object_tracker.h"

namespace trelk {

class FacadeContext;

class Facade : private boost::noncopyable {
 public:
  Facade();
  virtual ~Facade();

  // False when not to be resent; else interval = the context's next jittered wait.
  bool isRetransmitable(FacadeContext& ctx, int& interval, unsigned* count) const;
  // The packet's encoded bytes; empty without packet or when encoding fails.
  std::shared_ptr<OBufferOwner> getTransmitBuffer() const;
  // Code and data of the first NOTIFY anywhere in the packet; data views the packet's payload.
  bool getNotification(unsigned& code, BufAccess& data) const;
  bool getSPId(PayloadSPId::type_t& type, std::string& id) const;
  virtual std::ostream& print(std::ostream& os) const;

  // The answer to a probe request: protocol version 2, controller part 0, encoded; empty when
  // it cannot be encoded.
  static boost::shared_ptr<Facade> factoryProbe(std::shared_ptr<Packet> request);

  std::shared_ptr<Packet> packet;
  bool retransmitable = false;
  std::string stateName;

 private:
  ObjectTracker tracker_;
};

std::ostream& operator<<(std::ostream& os, const Facade& facade);

class FacadeImpl : public Facade {
 public:
  bool validReceived() const { return valid; }

  // The check every received handshake packet passes first: received bytes, payloads decoded
  // with the context's crypto context, packet valid, type, protocol version (checked and
  // recorded, never refused here), direction and sequence (seqI for answers, seqR for requests).
  // On success the facade holds pck and, when signedPart is given (its size preset to the VERIFY
  // length), signedPart covers the received bytes that the verification hash covers.
  bool receivePck(FacadeContext& ctx, std::shared_ptr<Packet> pck, Header::type_t expectType,
                  bool expectResponse, BufAccess* signedPart);

  bool valid = false;
};

// Holds a received packet and nothing else.
class FacadeReceiver : public Facade {
 public:
  explicit FacadeReceiver(std::shared_ptr<Packet> pck);
  std::ostream& print(std::ostream& os) const override;
};

class FacadeImplProbe : public FacadeImpl {};

}  // namespace trelk
