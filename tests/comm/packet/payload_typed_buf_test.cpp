#include "comm/packet/payload_typed_buf.h"

#include <array>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.h"
#include "comm/packet/payload_verify.h"
#include "comm/packet/payload_version.h"
#include "payload_bytes.h"
#include "support/capture_log.h"
#include "support/test_certs.h"

namespace trelk {
namespace {

using test::Bytes;
using test::decodeOne;
using test::encoded;
using test::printed;

TEST(PayloadTypedBuf, GoldenBytesAndRoundTrips) {
  struct Case {
    const char* name;
    std::shared_ptr<Payload> payload;
    Bytes wire;
  };
  std::array<uint8_t, 32> digest;
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(0xA0 + i);
  Bytes fingerprint = {0x4B, 0x00, 0x00, 0x15, 0x01};
  fingerprint.insert(fingerprint.end(), digest.begin(), digest.begin() + 16);
  const Case cases[] = {
      {"SP_ID", std::make_shared<PayloadSPId>(PayloadSPId::MAIL, "dev"),
       {0x31, 0x00, 0x00, 0x08, 0x01, 0x64, 0x65, 0x76}},
      {"CP_ID", std::make_shared<PayloadCPId>(PayloadCPId::URL, "a"), {0x3F, 0x00, 0x00, 0x06, 0x02, 0x61}},
      {"empty CP_ID", std::make_shared<PayloadCPId>(PayloadCPId::MAIL, ""), {0x3F, 0x00, 0x00, 0x05, 0x01}},
      {"DESCR", std::make_shared<PayloadDescr>(1, "4.3"), {0x40, 0x80, 0x00, 0x08, 0x01, 0x34, 0x2E, 0x33}},
      {"FINGERPRINT", std::make_shared<PayloadFingerprint>(digest), fingerprint},
      {"VERIFY", std::make_shared<PayloadVerify>(16), {0x37, 0x00, 0x00, 0x14}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Payload::ENCODABLE, c.payload->state());
    EXPECT_EQ(c.payload->type() == Payload::VERIFY ? 20u : c.wire.size(), c.payload->length());
    EXPECT_EQ(c.wire, encoded(*c.payload));
    for (size_t room = 0; room < c.wire.size(); ++room) {
      OBufferOwner out(room);
      EXPECT_FALSE(c.payload->encode(out));
      EXPECT_EQ(0u, out.used());
    }
    if (c.payload->type() == Payload::VERIFY) continue;
    size_t used = 0;
    std::shared_ptr<Payload> back = decodeOne(c.wire, &used);
    ASSERT_TRUE(back);
    EXPECT_EQ(c.wire.size(), used);
    EXPECT_EQ(Payload::DECODED, back->state());
    EXPECT_EQ(typeid(*c.payload), typeid(*back));
    EXPECT_EQ(c.wire, encoded(*back));
  }
}

TEST(PayloadTypedBuf, Getters) {
  int type = 0;
  std::string id;
  const PayloadSPId sp(PayloadSPId::URL, "host.example");
  ASSERT_TRUE(sp.getSPId(type, id));
  EXPECT_EQ(2, type);
  EXPECT_EQ("host.example", id);
  EXPECT_FALSE(sp.getCPId(type, id));
  const PayloadCPId cp(PayloadCPId::MAIL, "me@x");
  ASSERT_TRUE(cp.getCPId(type, id));
  EXPECT_EQ("me@x", id);
  EXPECT_FALSE(cp.getSPId(type, id));
  uint8_t sub = 0;
  std::vector<uint8_t> bytes;
  const PayloadDescr descr(2, "http://d");
  EXPECT_EQ(0x80, descr.flags());
  ASSERT_TRUE(descr.getDescr(sub, bytes));
  EXPECT_EQ(2, sub);
  EXPECT_EQ("http://d", std::string(bytes.begin(), bytes.end()));

  std::array<uint8_t, 16> raw{};
  raw[0] = 0x11;
  const PayloadFingerprint fp(raw);
  EXPECT_EQ(21u, fp.length());
  ASSERT_TRUE(const_cast<PayloadFingerprint&>(fp).getFingerprint(sub, bytes));
  EXPECT_EQ(1, sub);
  const boost::optional<std::array<uint8_t, 16>> got = fp;
  ASSERT_TRUE(got);
  EXPECT_EQ(raw, *got);
  // Another subtype, or fewer than 16 bytes, gives nothing.
  std::shared_ptr<Payload> other = decodeOne({0x4B, 0x00, 0x00, 0x15, 0x02, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  const auto* otherFp = dynamic_cast<PayloadFingerprint*>(other.get());
  ASSERT_NE(nullptr, otherFp);
  typedef boost::optional<std::array<uint8_t, 16>> Fingerprint;
  EXPECT_FALSE(static_cast<Fingerprint>(*otherFp));
  std::shared_ptr<Payload> shortFp = decodeOne({0x4B, 0x00, 0x00, 0x07, 0x01, 0, 0});
  EXPECT_FALSE(static_cast<Fingerprint>(*dynamic_cast<PayloadFingerprint*>(shortFp.get())));
}

TEST(PayloadTypedBuf, ReceivedBodies) {
  test::ScopedCaptureLog cap;
  Log::enableString("default.all", __FILE__, __LINE__);
  std::shared_ptr<Payload> empty = decodeOne({0x30, 0x00, 0x00, 0x04});
  ASSERT_TRUE(empty);
  EXPECT_EQ(Payload::DECODE_ERROR, empty->state());
  std::shared_ptr<Payload> one = decodeOne({0x30, 0x00, 0x00, 0x05, 0x01});
  ASSERT_TRUE(one);
  EXPECT_EQ(Payload::DECODED, one->state());
  EXPECT_FALSE(one->getCert());
  EXPECT_TRUE(cap->absent("Can't read Typed Buffer"));
}

TEST(PayloadTypedBuf, PrintShowsAtMost32Bytes) {
  const std::string forty(40, 'x');
  const std::string text = printed(PayloadCPId(PayloadCPId::MAIL, forty));
  std::ostringstream dump;
  dump << BufPH(reinterpret_cast<const uint8_t*>(forty.data()), 32, 0);
  EXPECT_EQ("---- Payload : CP_ID l=45 f=- s=ENCODABLE\nData Type    : MAIL (1)\n"
            "Data (len= 40, 32 bytes printed);\n" + dump.str(),
            text);
  EXPECT_EQ(0u, printed(PayloadSPId(static_cast<PayloadSPId::type_t>(9), "ab"))
                    .find("---- Payload : SP_ID l=7 f=- s=ENCODABLE\nData Type    : Unknown (9)\n"
                          "Data (len=  2);\n"));
  EXPECT_NE(std::string::npos, printed(PayloadDescr(1, "v")).find("---- Payload : DESCR l=6 f=O s=ENCODABLE\nData Type    : VERSION (1)"));
  std::array<uint8_t, 16> raw{};
  EXPECT_NE(std::string::npos, printed(PayloadFingerprint(raw)).find("Data Type    : Truncated SHA256 (1)"));
}

TEST(PayloadCert, CarriesTheDerAndHandsTheCertificateToTheContext) {
  EVPPkeyPtr key = test::makeRsaKey(1024);
  X509Ptr x509 = test::makeCertificate({"dev", "", {}}, key.get(), nullptr, nullptr);
  const Bytes der = test::certToDer(x509.get());
  auto cert = Certificate::createFromDER(der.data(), der.size(), Certificate::TYPE_X509);
  ASSERT_TRUE(cert);
  const PayloadCert payload(cert);
  EXPECT_EQ(5 + der.size(), payload.length());
  const Bytes wire = encoded(payload);
  EXPECT_EQ(Bytes(der.begin(), der.end()), Bytes(wire.begin() + 5, wire.end()));
  EXPECT_NE(std::string::npos, printed(payload).find("Data Type    : X509 (1)"));
  auto parsed = payload.getCert();
  ASSERT_TRUE(parsed);
  EXPECT_EQ(der, parsed->getDER());
  EXPECT_NE(parsed, payload.getCert());  // parsed again on every call

  // Without a context nothing else is touched; with one, only the unconfirmed certificate.
  std::shared_ptr<Payload> plain = decodeOne(wire);
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->isValid());
  CryptoContext::Ptr context = CryptoContext::create();
  auto previous = Certificate::createFromDER(der.data(), der.size(), Certificate::TYPE_X509);
  context->unconfirmedCertificate = previous;
  std::shared_ptr<Payload> withContext = decodeOne(wire, nullptr, context);
  ASSERT_TRUE(withContext);
  ASSERT_TRUE(context->unconfirmedCertificate);
  EXPECT_NE(previous, context->unconfirmedCertificate);
  EXPECT_EQ(der, context->unconfirmedCertificate->getDER());
  EXPECT_FALSE(context->remoteCertificate);

  const PayloadCert nothing(nullptr);
  EXPECT_EQ(Payload::CREATED, nothing.state());
  EXPECT_EQ(5u, nothing.length());
  EXPECT_FALSE(nothing.getCert());

  // A CERT whose bytes do not parse leaves the context alone.
  context->unconfirmedCertificate = previous;
  (void)decodeOne({0x30, 0x00, 0x00, 0x07, 0x01, 0x30, 0x00}, nullptr, context);
  EXPECT_EQ(previous, context->unconfirmedCertificate);
}

TEST(PayloadVerify, ReservesInsertsAndReads) {
  PayloadVerify verify(16);
  const uint8_t* bytes = nullptr;
  size_t n = 0;
  const Bytes twelve(12, 0x33), sixteen(16, 0x44);
  EXPECT_FALSE(verify.insertVerification(twelve.data(), twelve.size()));
  ASSERT_TRUE(verify.getVerification(bytes, n));
  EXPECT_EQ(Bytes(16, 0), Bytes(bytes, bytes + n));
  EXPECT_TRUE(verify.insertVerification(sixteen.data(), sixteen.size()));
  ASSERT_TRUE(verify.getVerification(bytes, n));
  EXPECT_EQ(sixteen, Bytes(bytes, bytes + n));
  EXPECT_EQ(0u, printed(verify).find("---- Payload : VERIFY l=20 f=- s=ENCODABLE\nSize         : 16\n"));

  const PayloadVerify none(0);
  EXPECT_EQ(Payload::CREATED, none.state());
  EXPECT_EQ(4u, none.length());
  EXPECT_FALSE(none.getVerification(bytes, n));

  test::ScopedCaptureLog cap;
  Log::enableString("default.all", __FILE__, __LINE__);
  std::shared_ptr<Payload> empty = decodeOne({0x37, 0x00, 0x00, 0x04});
  EXPECT_EQ(Payload::DECODE_ERROR, empty->state());
  EXPECT_TRUE(cap->waitFor("Can't verify"));
  std::shared_ptr<Payload> got = decodeOne({0x37, 0x00, 0x00, 0x06, 0xAA, 0xBB});
  EXPECT_EQ(Payload::DECODED, got->state());
  ASSERT_TRUE(got->getVerification(bytes, n));
  EXPECT_EQ((Bytes{0xAA, 0xBB}), Bytes(bytes, bytes + n));
}

TEST(PayloadVersion, GoldenBytesAndBodies) {
  ProgramVersion beta(ProgramVersion::CP);
  beta.version = Version(2, 3, 4, "-beta");
  const PayloadVersion payload(beta);
  EXPECT_EQ(23u, payload.length());
  EXPECT_EQ(0x80, payload.flags());
  const Bytes wire = encoded(payload);
  const Bytes expected = {0x3A, 0x80, 0x00, 0x17, 0x00, 0x01, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0, 4,
                          '-',  'b',  'e',  't',  'a'};
  EXPECT_EQ(expected, wire);
  EXPECT_EQ("---- Payload : VERSION l=23 f=O s=ENCODABLE\nVersion      : CP-2.3.4-beta\n", printed(payload));

  ProgramVersion plain(ProgramVersion::SP);
  plain.version = Version(1, 0, 0, "");
  EXPECT_EQ(18u, PayloadVersion(plain).length());

  struct Case {
    Bytes body;
    Payload::state_t state;
    const char* printedAs;
  };
  const Case cases[] = {
      {{0, 2, 0, 0, 0, 1, 0, 0, 0}, Payload::DECODE_ERROR, nullptr},
      {{0, 2, 0, 0, 0, 1, 0, 0, 0, 7}, Payload::DECODED, "SP-1.7.0"},
      {{0, 2, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0}, Payload::DECODED, "SP-1.7.0"},
      {{0, 5, 0, 0, 0, 1, 0, 0, 0, 7, 0, 0, 0, 9, '-', 'r', 'c', '1', '+', '4', '2'}, Payload::DECODED,
       "UD-1.7.9-rc1+42"},
  };
  test::ScopedCaptureLog cap;
  Log::enableString("default.all", __FILE__, __LINE__);
  for (const Case& c : cases) {
    Bytes w = {0x3A, 0x80, 0x00, static_cast<uint8_t>(4 + c.body.size())};
    w.insert(w.end(), c.body.begin(), c.body.end());
    SCOPED_TRACE(w.size());
    std::shared_ptr<Payload> p = decodeOne(w);
    ASSERT_TRUE(p);
    EXPECT_EQ(c.state, p->state());
    ProgramVersion v;
    ASSERT_TRUE(p->getVersion(v));
    if (c.printedAs == nullptr) continue;
    std::ostringstream os;
    os << v;
    EXPECT_EQ(c.printedAs, os.str());
  }
  EXPECT_TRUE(cap->waitFor("Can't read Version"));
  std::shared_ptr<Payload> rc = decodeOne(test::concat({{0x3A, 0x80, 0x00, 25}, cases[3].body}));
  ProgramVersion v;
  ASSERT_TRUE(rc->getVersion(v));
  EXPECT_EQ(std::string("rc1"), v.version.prerelease.value_or(""));
  EXPECT_EQ(std::string("42"), v.version.build.value_or(""));
  // The round trip keeps the texts.
  EXPECT_EQ(test::concat({{0x3A, 0x80, 0x00, 25}, cases[3].body}), encoded(*rc));
}

}  // namespace
}  // namespace trelk
