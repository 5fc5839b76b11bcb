#pragma once
// SYSLOG_CONFIG (0x48, flags 0x80): the settings of the syslog output, sent by the basestation
// in its connect answer. The settings take effect only where the handshake applies them, after
// the basestation has proved itself; this payload only carries them. Body after the 4-byte
// payload header, big-endian:
//
//  offset size   field
//   0      1     flags: 0x01 enabled (written as 0 or 1)
//   1      1     facility
//   2      2     UDP port
//   4      4     host, an IPv4 address
//   8      4     duration in seconds; 0 means no limit
//  12      2+L1  log spec, u16 length and bytes
//  14+L1   2+L2  host name for the syslog header (empty: the machine's own), u16 length, bytes
//
// Length 20 + L1 + L2.
#include <cstdint>
#include <iosfwd>

#include "comm/packet/payload.h"
#include "util/syslog_adapter.h"

namespace trelk {

class PayloadSyslogConfig : public Payload {
 public:
  // A copy of the settings; ENCODABLE.
  explicit PayloadSyslogConfig(const SyslogConfig& config);
  // length is the payload's whole length from its header. Starts from the defaults (port and the
  // low byte of the facility from the configuration, enabled, the rest empty or 0) and takes the
  // body's settings only when every field could be read: DECODED; otherwise DECODE_ERROR with the
  // defaults and the cursor unmoved.
  PayloadSyslogConfig(const IBuffer& body, uint16_t length);
  ~PayloadSyslogConfig() override;

  // Fails, writing nothing, for a host that is not an IP address or has no IPv4 form.
  [[nodiscard]] bool encode(OBuffer& out) const override;
  // The header line only: the settings are not shown.
  std::ostream& print(std::ostream& os) const override;

  SyslogConfig getSyslogConfig() const { return config_; }

 private:
  SyslogConfig config_;
};

}  // namespace trelk
