#pragma once
// What a peer can do, as it tells the other side before data flows: capability bits that are
// three-valued (a bit means something only where its mask bit is set) and the data-encryption
// codes it accepts. A plain value; the CAPABILITY payload carries it.
#include <cstdint>
#include <iosfwd>
#include <vector>

namespace trelk {

class PeerCapability {
 public:
  // Capability numbers; any number is taken modulo 32.
  enum Capability_t : unsigned {
    DIRECT = 0,       // a direct connection may be used
    FALLBACK = 1,     // a relay may be used
    NO_CRYPT = 2,     // data may travel unencrypted
    UD = 3,
    UDP = 4,
    TAG = 5,
    FRC = 6,
    PRX = 7,
    ASYNC = 8,        // asynchronous peer
    FB_U = 9,
    CL_U = 10,
    FP = 11,
  };
  // The requested peer-to-peer encryption: 0 by default, 1 and 2 ask for capability NO_CRYPT.
  typedef uint32_t p2pEncryption_t;

  // Nothing stated, no codes.
  PeerCapability() = default;

  // Stores the three; the codes stay.
  void set(uint8_t type, uint32_t bits, uint32_t mask);
  // Takes other's value bits under other's mask, adds its mask, and appends the codes of other
  // that this set lacks, in other's order. The type stays.
  void update(const PeerCapability& other);

  // Sets or clears value bit c and states it.
  void setCapability(Capability_t c, bool on);
  // Leaves c unstated; its value bit stays as it was.
  void unsetCapability(Capability_t c);
  // False, value untouched, when c is not stated; else value gets bit c.
  bool getCapability(unsigned c, bool& value) const;
  // c is stated and set.
  bool hasCapability(unsigned c) const;

  // Appends, duplicates included.
  void addEncryptionCode(uint16_t code);
  bool hasEncryptionCode(uint16_t code) const;

  uint8_t type() const { return type_; }
  uint32_t bits() const { return bits_; }
  uint32_t mask() const { return mask_; }
  const std::vector<uint16_t>& codes() const { return codes_; }

  // "(" type ":0x" bits "/0x" mask ")", the text of each stated and set bit, then " Code:" and
  // " 0x" per code when there are codes. Leaves the stream in decimal.
  std::ostream& print(std::ostream& os) const;

  // Splits code = 3 * first + second into its two values (a null pointer drops one) and returns
  // a result from 0 to 3. A code of 3 or more with grp is caller misuse and ends the process.
  static int setEncr(int code, bool grp, p2pEncryption_t* first, p2pEncryption_t* second);

 private:
  uint8_t type_ = 0;
  uint32_t bits_ = 0;
  uint32_t mask_ = 0;
  std::vector<uint16_t> codes_;
};

std::ostream& operator<<(std::ostream& os, const PeerCapability& capability);

}  // namespace trelk
