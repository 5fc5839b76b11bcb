#pragma once
// Payloads of one subtype byte followed by bytes: who a peer is and what it offers.
//
//   CERT 0x30          subtype 1 X.509, the certificate's DER
//   SP_ID 0x31         subtype 1 mail, 2 URL: the id of the device asked for
//   CP_ID 0x3F         subtype 1 mail, 2 URL: the id of the client
//   DESCR 0x40         subtype 1 version text, 2 URL; flags 0x80 (optional)
//   FINGERPRINT 0x4B   subtype 1, the first 16 bytes of a SHA-256 digest; length 21
//
// Body after the 4-byte payload header: u8 subtype, then n bytes; length 5 + n.
#include <array>
#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include <boost/optional.hpp>

#include "comm/packet/payload.h"

namespace trelk {

class PayloadTypedBuf : public Payload {
 public:
  ~PayloadTypedBuf() override;

  // Header, subtype, bytes.
  [[nodiscard]] bool encode(OBuffer& out) const override;

  uint8_t subtype() const { return subtype_; }
  const std::vector<uint8_t>& data() const { return data_; }

 protected:
  // No bytes, length 5, CREATED.
  PayloadTypedBuf(uint8_t type, uint8_t subtype);
  // A copy of the bytes, length 5 + n, ENCODABLE.
  PayloadTypedBuf(uint8_t type, uint8_t subtype, const uint8_t* bytes, size_t n);
  PayloadTypedBuf(uint8_t type, uint8_t subtype, const std::string& text);
  PayloadTypedBuf(uint8_t type, uint8_t subtype, const uint8_t* first, const uint8_t* last);
  // Reads the subtype (missing: DECODE_ERROR) and every remaining byte.
  PayloadTypedBuf(uint8_t type, const IBuffer& body);
  // Subtype and a copy of the bytes; ENCODABLE.
  void setBody(uint8_t subtype, const std::vector<uint8_t>& bytes);

  // "Data Type    : " subtype name " (" subtype ")", then the byte count and at most 32 bytes.
  std::ostream& printTyped(std::ostream& os, const char* name, const char* subtypeName) const;

 private:
  uint8_t subtype_;
  std::vector<uint8_t> data_;
};

class PayloadCert : public PayloadTypedBuf {
 public:
  // Subtype the certificate's type, bytes its DER; the payload keeps the certificate. A null
  // certificate leaves it CREATED.
  explicit PayloadCert(std::shared_ptr<Certificate> certificate);
  explicit PayloadCert(const IBuffer& body);
  ~PayloadCert() override;

  // A new certificate parsed from the bytes on every call; null without bytes or when they do
  // not parse.
  std::shared_ptr<Certificate> getCert() const override;
  // What the first getCert() found, without parsing again.
  bool hasCert() const override;
  std::ostream& print(std::ostream& os) const override;

 private:
  enum parsed_t : uint8_t { NOT_YET, PARSES, FAILS };
  std::shared_ptr<Certificate> certificate_;
  mutable parsed_t parsed_ = NOT_YET;
};

class PayloadSPId : public PayloadTypedBuf {
 public:
  enum type_t : uint8_t { MAIL = 1, URL = 2 };
  PayloadSPId(type_t subtype, const std::string& id);
  explicit PayloadSPId(const IBuffer& body);
  ~PayloadSPId() override;

  bool getSPId(int& type, std::string& id) const override;
  std::ostream& print(std::ostream& os) const override;
};

class PayloadCPId : public PayloadTypedBuf {
 public:
  enum type_t : uint8_t { MAIL = 1, URL = 2 };
  PayloadCPId(type_t subtype, const std::string& id);
  explicit PayloadCPId(const IBuffer& body);
  ~PayloadCPId() override;

  bool getCPId(int& type, std::string& id) const override;
  std::ostream& print(std::ostream& os) const override;
};

class PayloadDescr : public PayloadTypedBuf {
 public:
  enum type_t : uint8_t { VERSION_TEXT = 1, URL = 2 };
  PayloadDescr(uint8_t subtype, const std::string& text);
  explicit PayloadDescr(const IBuffer& body);
  ~PayloadDescr() override;

  bool getDescr(uint8_t& type, std::vector<uint8_t>& data) const override;
  std::ostream& print(std::ostream& os) const override;
};

class PayloadFingerprint : public PayloadTypedBuf {
 public:
  static constexpr uint8_t TRUNCATED_SHA256 = 1;
  static constexpr size_t SIZE = 16;

  // The first 16 bytes of the digest.
  explicit PayloadFingerprint(const std::array<uint8_t, 32>& digest);
  explicit PayloadFingerprint(const std::array<uint8_t, SIZE>& fingerprint);
  explicit PayloadFingerprint(const IBuffer& body);
  ~PayloadFingerprint() override;

  bool getFingerprint(uint8_t& type, std::vector<uint8_t>& data) const;
  // The first 16 bytes when the subtype is 1 and at least 16 are held; empty otherwise.
  operator boost::optional<std::array<uint8_t, SIZE>>() const;
  std::ostream& print(std::ostream& os) const override;
};

}  // namespace trelk
