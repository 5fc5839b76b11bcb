#include "comm/packet/payload_typed_buf.h"

#include <algorithm>
#include <iomanip>
#include <ostream>

#include "base/log.h"

namespace trelk {
namespace {

constexpr size_t FIXED_LENGTH = Payload::HEADER_LENGTH + 1;
constexpr size_t PRINTED = 32;

const char* mailOrUrl(uint8_t subtype) {
  return subtype == 1 ? "MAIL" : subtype == 2 ? "URL" : "Unknown";
}

}  // namespace

PayloadTypedBuf::PayloadTypedBuf(uint8_t type, uint8_t subtype)
    : Payload(type, 0, FIXED_LENGTH, CREATED), subtype_(subtype) {}

PayloadTypedBuf::PayloadTypedBuf(uint8_t type, uint8_t subtype, const uint8_t* bytes, size_t n)
    : Payload(type, 0, FIXED_LENGTH + n, ENCODABLE), subtype_(subtype) {
  if (n > 0 && bytes != nullptr) data_.assign(bytes, bytes + n);
  setLength(FIXED_LENGTH + data_.size());
}

PayloadTypedBuf::PayloadTypedBuf(uint8_t type, uint8_t subtype, const std::string& text)
    : PayloadTypedBuf(type, subtype, reinterpret_cast<const uint8_t*>(text.data()), text.size()) {}

PayloadTypedBuf::PayloadTypedBuf(uint8_t type, uint8_t subtype, const uint8_t* first,
                                 const uint8_t* last)
    : PayloadTypedBuf(type, subtype, first, static_cast<size_t>(last - first)) {}

PayloadTypedBuf::PayloadTypedBuf(uint8_t type, const IBuffer& body)
    : Payload(type, 0, FIXED_LENGTH, DECODE_ERROR), subtype_(0) {
  if (!body.read(subtype_)) return;
  if (!body.read(data_, body.free())) {
    TLOG(LogMask::USER1) << "Can't read Typed Buffer";
    return;
  }
  setState(DECODED);
}

PayloadTypedBuf::~PayloadTypedBuf() = default;

void PayloadTypedBuf::setBody(uint8_t subtype, const std::vector<uint8_t>& bytes) {
  subtype_ = subtype;
  data_ = bytes;
  setLength(FIXED_LENGTH + data_.size());
  setState(ENCODABLE);
}

bool PayloadTypedBuf::encode(OBuffer& out) const {
  return encodeWith(out, [this](OBuffer& o) { return o.write(subtype_) && o.write(data_); });
}

std::ostream& PayloadTypedBuf::printTyped(std::ostream& os, const char* name,
                                          const char* subtypeName) const {
  printHeader(os, name);
  os << "Data Type    : " << subtypeName << " (" << unsigned(subtype_) << ")\n"
     << "Data (len=" << std::setw(3) << data_.size();
  if (data_.size() > PRINTED) os << ", " << PRINTED << " bytes printed";
  os << ");\n";
  return os << BufPH(data_.data(), std::min(data_.size(), PRINTED), 0);
}

PayloadCert::PayloadCert(std::shared_ptr<Certificate> certificate)
    : PayloadTypedBuf(CERT, Certificate::TYPE_X509), certificate_(std::move(certificate)) {
  // Without a certificate there is nothing to send: the payload stays CREATED.
  if (certificate_) setBody(static_cast<uint8_t>(certificate_->getType()), certificate_->getDER());
}
PayloadCert::PayloadCert(const IBuffer& body) : PayloadTypedBuf(CERT, body) {}
PayloadCert::~PayloadCert() = default;

std::shared_ptr<Certificate> PayloadCert::getCert() const {
  std::shared_ptr<Certificate> cert;
  if (!data().empty()) {
    cert = Certificate::createFromDER(data().data(), data().size(),
                                      static_cast<Certificate::type_t>(subtype()));
  }
  parsed_ = cert ? PARSES : FAILS;
  return cert;
}

bool PayloadCert::hasCert() const {
  if (parsed_ == NOT_YET) (void)getCert();
  return parsed_ == PARSES;
}

std::ostream& PayloadCert::print(std::ostream& os) const {
  return printTyped(os, "CERT", subtype() == Certificate::TYPE_X509 ? "X509" : "Unknown");
}

PayloadSPId::PayloadSPId(type_t subtype, const std::string& id)
    : PayloadTypedBuf(SP_ID, subtype, id) {}
PayloadSPId::PayloadSPId(const IBuffer& body) : PayloadTypedBuf(SP_ID, body) {}
PayloadSPId::~PayloadSPId() = default;

bool PayloadSPId::getSPId(int& type, std::string& id) const {
  type = subtype();
  id.assign(data().begin(), data().end());
  return true;
}

std::ostream& PayloadSPId::print(std::ostream& os) const {
  return printTyped(os, "SP_ID", mailOrUrl(subtype()));
}

PayloadCPId::PayloadCPId(type_t subtype, const std::string& id)
    : PayloadTypedBuf(CP_ID, subtype, id) {}
PayloadCPId::PayloadCPId(const IBuffer& body) : PayloadTypedBuf(CP_ID, body) {}
PayloadCPId::~PayloadCPId() = default;

bool PayloadCPId::getCPId(int& type, std::string& id) const {
  type = subtype();
  id.assign(data().begin(), data().end());
  return true;
}

std::ostream& PayloadCPId::print(std::ostream& os) const {
  return printTyped(os, "CP_ID", mailOrUrl(subtype()));
}

PayloadDescr::PayloadDescr(uint8_t subtype, const std::string& text)
    : PayloadTypedBuf(DESCR, subtype, text) {
  setFlags(FLAG_OPTIONAL);
}
PayloadDescr::PayloadDescr(const IBuffer& body) : PayloadTypedBuf(DESCR, body) {}
PayloadDescr::~PayloadDescr() = default;

bool PayloadDescr::getDescr(uint8_t& type, std::vector<uint8_t>& bytes) const {
  type = subtype();
  bytes = data();
  return true;
}

std::ostream& PayloadDescr::print(std::ostream& os) const {
  const char* name = subtype() == VERSION_TEXT ? "VERSION" : subtype() == URL ? "URL" : "Unknown";
  return printTyped(os, "DESCR", name);
}

PayloadFingerprint::PayloadFingerprint(const std::array<uint8_t, 32>& digest)
    : PayloadTypedBuf(FINGERPRINT, TRUNCATED_SHA256, digest.data(), SIZE) {}
PayloadFingerprint::PayloadFingerprint(const std::array<uint8_t, SIZE>& fingerprint)
    : PayloadTypedBuf(FINGERPRINT, TRUNCATED_SHA256, fingerprint.data(), SIZE) {}
PayloadFingerprint::PayloadFingerprint(const IBuffer& body) : PayloadTypedBuf(FINGERPRINT, body) {}
PayloadFingerprint::~PayloadFingerprint() = default;

bool PayloadFingerprint::getFingerprint(uint8_t& type, std::vector<uint8_t>& bytes) const {
  type = subtype();
  bytes = data();
  return true;
}

PayloadFingerprint::operator boost::optional<std::array<uint8_t, SIZE>>() const {
  if (subtype() != TRUNCATED_SHA256 || data().size() < SIZE) return boost::none;
  std::array<uint8_t, SIZE> fingerprint;
  std::copy(data().begin(), data().begin() + SIZE, fingerprint.begin());
  return fingerprint;
}

std::ostream& PayloadFingerprint::print(std::ostream& os) const {
  return printTyped(os, "FINGERPRINT",
                    subtype() == TRUNCATED_SHA256 ? "Truncated SHA256" : "Unknown");
}

}  // namespace trelk
