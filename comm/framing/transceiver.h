#pragma once
// The carrier under a packet framing: sends one encoded packet at a time, receives one packet at
// a time into the framing's buffer, connects asynchronously and says which keep-alive it needs.
//
// Send results of trSendPacket: 0 accepted, 1 not now (not connected yet, or queue full),
// 2 closed. Made only by static create functions and held by shared pointers; owned() wraps a
// new carrier so that the release of its last owner closes it, while completions of pending
// operations keep the object itself alive through shared-from-this.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <boost/system/error_code.hpp>
#include "comm/framing/framing_codes.h"
#include "util/clock.h"

namespace trelk {

class Packet;
struct RendezvousStats;

class Transceiver {
 public:
  typedef std::function<void(const boost::system::error_code&, size_t)> RecvHandler;
  typedef std::function<void(const boost::system::error_code&)> ConnectHandler;

  Transceiver(const std::string& name, bool tagSupported) : name_(name), tagSupported_(tagSupported) {}
  virtual ~Transceiver() = default;
  Transceiver(const Transceiver&) = delete;
  Transceiver& operator=(const Transceiver&) = delete;

  virtual FramingCodes::connect_t connType() const = 0;
  virtual bool isOpenConn() const = 0;
  virtual bool isClosedConn() const = 0;
  // Milliseconds between keep-alives; 0: none needed.
  virtual int keepAliveInterval() const = 0;
  // Milliseconds of silence after which the connection counts as dead.
  virtual int keepAliveTimeOut() const = 0;
  virtual bool isReliable() const { return false; }
  virtual std::shared_ptr<RendezvousStats> rendezvousStats() { return std::shared_ptr<RendezvousStats>(); }
  virtual int trSendPacket(std::shared_ptr<Packet> packet) = 0;
  // SUCCESS when a packet would be accepted now, SEND_BUSY when not.
  virtual FramingCodes::result_t canSendPacket() = 0;
  virtual void asyncRecvPacket(uint8_t* buffer, size_t size, RecvHandler handler) = 0;
  // A packet that has already arrived, taken into buffer without waiting and without a
  // completion: its size, or 0 when none is there (or the carrier cannot tell). Only called
  // between a receive's completion and the next asyncRecvPacket.
  virtual size_t tryRecvPacket(uint8_t* buffer, size_t size) {
    (void)buffer;
    (void)size;
    return 0;
  }
  // Waits, without a buffer, until a packet may be there for tryRecvPacket, then completes with
  // 0 bytes (or with the error that ends receiving). False, the handler untouched, when the
  // carrier cannot wait so: the caller then receives into a buffer of its own with
  // asyncRecvPacket. A waiting receive costs no buffer per connection.
  virtual bool asyncWaitPacket(RecvHandler& handler) {
    (void)handler;
    return false;
  }
  virtual void asyncConnect(ConnectHandler handler) = 0;
  // The connection's serial executor, set by its framing before the connect: a carrier that can
  // runs its receive and connect completions there. Others complete where they do.
  virtual void setExecutor(const SerialExecutor& executor) { (void)executor; }
  // May be called more than once and from any thread.
  virtual void trClose() = 0;

  bool isTagSupported() const { return tagSupported_; }
  const std::string& name() const { return name_; }

  // The owners' pointer to a new carrier: its release closes the carrier first.
  template <typename T>
  static std::shared_ptr<T> owned(std::shared_ptr<T> object) {
    T* raw = object.get();
    return std::shared_ptr<T>(raw, [object](T*) mutable {
      object->trClose();
      object.reset();
    });
  }

 private:
  const std::string name_;
  const bool tagSupported_;
};

}  // namespace trelk
