// Packets built and encoded, and received and decoded without a context, per second: a 100-byte
// packet of three NONCE payloads and a 700-byte connect request (SP_ID, CERT, VERSION). Beside
// them, in the same run, a reference that copies the same bytes and walks their header and payload
// headers, the least any decoder has to do.
#include <cstdint>
#include <memory>
#include <vector>

#include <benchmark/benchmark.h>

#include "comm/packet/packet.h"
#include "comm/packet/payload_nonce.h"
#include "comm/packet/payload_typed_buf.h"
#include "comm/packet/payload_version.h"

namespace {

typedef std::vector<uint8_t> Bytes;

// Payload bodies of the two shapes: 100 bytes of three NONCEs, or a 700-byte request.
std::unique_ptr<trelk::Packet> build(bool request) {
  auto packet = std::make_unique<trelk::Packet>(2, trelk::Header::CP_REQ_SP, 77u);
  static const Bytes filler(1024, 0x5A);
  if (!request) {
    // 24 + 3 * (4 + 21) + 1 = 100
    (void)packet->insertPayload(std::make_shared<trelk::PayloadNonce>(21, filler.data()));
    (void)packet->insertPayload(std::make_shared<trelk::PayloadNonce>(21, filler.data()));
    (void)packet->insertPayload(std::make_shared<trelk::PayloadNonce>(22, filler.data()));
  } else {
    // 24 + SP_ID 25 + CERT 628 + VERSION 23 = 700. The certificate's place is taken by a typed
    // buffer of the same size: a CERT payload carries its DER bytes the same way, and a real
    // certificate would add only its own parse, which is not the codec's cost.
    (void)packet->insertPayload(std::make_shared<trelk::PayloadSPId>(trelk::PayloadSPId::MAIL, std::string(20, 'd')));
    auto cert = std::make_shared<trelk::PayloadCPId>(trelk::PayloadCPId::MAIL, std::string(623, 'c'));
    (void)packet->insertPayload(cert);
    trelk::ProgramVersion v(trelk::ProgramVersion::CP);
    v.version = trelk::Version(4, 3, 0, "-beta");
    (void)packet->insertPayload(std::make_shared<trelk::PayloadVersion>(v));
  }
  return packet;
}

Bytes wire(bool request) {
  auto p = build(request);
  if (!p->encode()) return Bytes();
  return p->getOBuffer()->toVector();
}

void BM_BuildEncode(benchmark::State& state) {
  const bool request = state.range(0) != 0;
  for (auto _ : state) {
    auto p = build(request);
    benchmark::DoNotOptimize(p->encode());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BuildEncode)->Arg(0)->Arg(1);

void BM_ReceiveDecode(benchmark::State& state) {
  Bytes bytes = wire(state.range(0) != 0);
  for (auto _ : state) {
    trelk::Packet p(gsl::span<uint8_t>(bytes.data(), bytes.size()), trelk::Endpoint());
    benchmark::DoNotOptimize(p.readPayloads());
    benchmark::DoNotOptimize(p.isValid());
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReceiveDecode)->Arg(0)->Arg(1);

// The reference: copy the datagram, check its length field, walk the payload headers.
void BM_ReferenceCopyWalk(benchmark::State& state) {
  const Bytes bytes = wire(state.range(0) != 0);
  for (auto _ : state) {
    Bytes copy(bytes);
    size_t pos = 16 + ((copy[11] & 0x80) ? 8 : 0) + ((copy[11] & 0x40) ? 2 : 0);
    size_t count = 0;
    const size_t length = (size_t(copy[14]) << 8) | copy[15];
    if (length == copy.size()) {
      while (pos + 4 <= copy.size()) {
        const size_t l = (size_t(copy[pos + 2]) << 8) | copy[pos + 3];
        pos += l < 4 ? 4 : l;
        ++count;
      }
    }
    benchmark::DoNotOptimize(count);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceCopyWalk)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
