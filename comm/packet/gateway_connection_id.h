#pragma once
// The 20-byte identifier of one connection at a relay gateway, exchanged in the connect handshake
// and in the relay handshake. Bytes on the wire as they are: no length, no tag.
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <string>
#include <vector>

#include "util/buffer.h"

namespace trelk {

class GatewayConnectionId : public Decodeable, public Encodeable {
 public:
  static constexpr size_t SIZE = 20;

  GatewayConnectionId() = default;
  GatewayConnectionId(const GatewayConnectionId&) = default;
  GatewayConnectionId& operator=(const GatewayConnectionId&) = default;
  virtual ~GatewayConnectionId() = default;

  // The id becomes 20 bytes from the strong random generator. When the generator fails it warns
  // and the id is 20 zero bytes, never what the failed call left in the buffer.
  void generateId();

  // Appends the next 20 bytes to the id (callers decode into an empty id); false, with nothing
  // read, when fewer remain.
  [[nodiscard]] bool decode(const IBuffer& in) override;
  // The id's bytes; false, with nothing written, when they do not fit.
  [[nodiscard]] bool encode(OBuffer& out) const override;

  // Upper-case hexadecimal, two digits a byte; empty for an empty id.
  std::string toString() const;
  const std::vector<uint8_t>& bytes() const { return id_; }

  bool operator==(const GatewayConnectionId& other) const { return id_ == other.id_; }
  bool operator!=(const GatewayConnectionId& other) const { return id_ != other.id_; }

 private:
  std::vector<uint8_t> id_;
};

// "GatewayConnectionId " and a hex dump of the bytes.
std::ostream& operator<<(std::ostream& os, const GatewayConnectionId& id);

}  // namespace trelk
