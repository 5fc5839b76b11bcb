#include "comm/handshake/facade_cp_require_req.h"

#include <gtest/gtest.h>

#include "comm/handshake/handshake_capability.h"
#include "comm/packet/payload_typed_buf.h"
#include "handshake_fixture.h"

namespace trelk {
namespace {

using test::Bytes;
using test::HandshakeTest;

class CpReqSpRequestTest : public HandshakeTest {
 protected:
  PeerCapability capabilityOf(const Bytes& bytes) {
    std::shared_ptr<Packet> packet = test::decoded(bytes);
    std::shared_ptr<Payload> container;
    std::shared_ptr<Payload> cap = packet->getPayload(Payload::CAPABILITY, container, 0);
    PeerCapability out;
    EXPECT_TRUE(cap && cap->getCapabilities(out));
    return out;
  }
  static void set(int key, const char* value) {
    ASSERT_TRUE(test::ConfigurationAccess::impl().item(key).setFromString(value));
  }
};

TEST_F(CpReqSpRequestTest, RequestOnTheWire) {
  boost::shared_ptr<Facade> req = client->factoryCpReqSpRequest(PayloadSPId::URL, "dev1");
  ASSERT_TRUE(req);
  EXPECT_TRUE(req->retransmitable);
  EXPECT_EQ("CP_SP::AWAIT_co_CP_REQ_SP_RSP", req->stateName);
  EXPECT_EQ(FacadeContextCP_SP::AWAIT_co_CP_REQ_SP_RSP, client->cpSpState);
  EXPECT_EQ(req, client->currentRequest);

  std::shared_ptr<Packet> packet = test::decoded(test::bytesOf(req));
  ASSERT_TRUE(packet->isValid());
  EXPECT_EQ(Header::CP_REQ_SP, packet->type());
  EXPECT_EQ(0x80, packet->header().flags());
  EXPECT_EQ(2, packet->version());
  EXPECT_EQ(0, packet->sequence());
  EXPECT_EQ(CLIENT_PART, packet->tsiCP());
  EXPECT_EQ(0u, packet->tsiSP());
  EXPECT_EQ(0u, packet->tsiCO());
  ASSERT_EQ(4u, packet->countPayloads());
  const Payloads& p = packet->payloads();
  EXPECT_EQ(Payload::SP_ID, p[0]->type());
  int type = 0;
  std::string id;
  ASSERT_TRUE(p[0]->getSPId(type, id));
  EXPECT_EQ(2, type);
  EXPECT_EQ("dev1", id);
  EXPECT_EQ(Payload::CERT, p[1]->type());
  ASSERT_TRUE(p[1]->getCert());
  EXPECT_EQ(client->crypto()->localCertificate->getDER(), p[1]->getCert()->getDER());
  ProgramVersion version;
  ASSERT_TRUE(p[2]->getVersion(version));
  EXPECT_EQ(ProgramVersion::CP, version.kind);
  PeerCapability cap;
  ASSERT_TRUE(p[3]->getCapabilities(cap));
  EXPECT_EQ(0, cap.type());
  EXPECT_EQ(0x563u, cap.bits());
  EXPECT_EQ(0x563u, cap.mask());
  EXPECT_TRUE(cap.codes().empty());
}

TEST_F(CpReqSpRequestTest, CapabilitiesFollowConfigurationAndEncryption) {
  set(configkey::disableDirectConnection, "true");
  PeerCapability noDirect = capabilityOf(request());
  EXPECT_EQ(0x562u, noDirect.bits());
  EXPECT_EQ(0x563u, noDirect.mask());

  test::ConfigurationAccess::resetToDefaults();
  FacadeContextCP_SP encrypting(5, 2, false);
  encrypting.crypto()->localCertificate = test::handshakeCerts().client();
  encrypting.p2pEncryption = 1;
  PeerCapability withEnc = capabilityOf(test::bytesOf(encrypting.factoryCpReqSpRequest(PayloadSPId::URL, "dev1")));
  EXPECT_EQ(0x567u, withEnc.bits());
  EXPECT_EQ(0x567u, withEnc.mask());

  set(configkey::disableFallback, "true");
  PeerCapability grouped = createCapability(false, 0, true, 9, false, 8970);
  EXPECT_EQ(0x469u, grouped.bits());  // bits 0, 3, 5, 6, 10; fallback off
  EXPECT_EQ(0x47Bu, grouped.mask());
  ASSERT_EQ(1u, grouped.codes().size());
  EXPECT_EQ(8970, grouped.codes()[0]);
  PeerCapability groupUdp = createCapability(false, 0, true, 9, true, 0);
  EXPECT_EQ(0x478u, groupUdp.bits());  // direct off for a UDP group
}

TEST_F(CpReqSpRequestTest, RefusedRequests) {
  EXPECT_FALSE(client->factoryCpReqSpRequest(PayloadSPId::URL, ""));
  EXPECT_TRUE(log->waitFor("Can't create Request in state:0"));
  EXPECT_EQ(FacadeContextCP_SP::IDLE, client->cpSpState);
  ASSERT_TRUE(client->factoryCpReqSpRequest(PayloadSPId::URL, "dev1"));
  EXPECT_FALSE(client->factoryCpReqSpRequest(PayloadSPId::URL, "dev1"));
  EXPECT_TRUE(log->waitFor("Illegal event in this state:1"));

  FacadeContextCP_SP noCertificate(5, 2, false);
  EXPECT_FALSE(noCertificate.factoryCpReqSpRequest(PayloadSPId::URL, "dev1"));
  EXPECT_TRUE(log->waitFor("No ClientPeer certificate found in context"));

  // A wrapped connect-id counter gives part 0, which the packet itself would treat as fatal.
  FacadeContextCP_SP partZero(0, 2, false);
  partZero.crypto()->localCertificate = test::handshakeCerts().client();
  EXPECT_FALSE(partZero.factoryCpReqSpRequest(PayloadSPId::URL, "dev1"));
  EXPECT_TRUE(log->waitFor("Illegal client part 0 for CP_REQ_SP"));
  EXPECT_EQ(FacadeContextCP_SP::IDLE, partZero.cpSpState);
}

}  // namespace
}  // namespace trelk
