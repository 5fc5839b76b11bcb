// Packets built and encoded, and received and decoded without a context, per second: a 100-byte
// packet of three NONCE payloads and a 700-byte connect request (SP_ID, CERT, VERSION). Beside
// them, in the same run, a reference that copies the same bytes and walks their header and payload
// headers, the least any decoder has to do; and a fair decoder that makes the engine's checks and
// returns views of the payloads, but builds no objects.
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
    (void)packet->addPayload<trelk::PayloadNonce>(21, filler.data());
    (void)packet->addPayload<trelk::PayloadNonce>(21, filler.data());
    (void)packet->addPayload<trelk::PayloadNonce>(22, filler.data());
  } else {
    // 24 + SP_ID 25 + CERT 628 + VERSION 23 = 700. The certificate's place is taken by a typed
    // buffer of the same size: a CERT payload carries its DER bytes the same way, and a real
    // certificate would add only its own parse, which is not the codec's cost.
    (void)packet->addPayload<trelk::PayloadSPId>(trelk::PayloadSPId::MAIL, std::string(20, 'd'));
    (void)packet->addPayload<trelk::PayloadCPId>(trelk::PayloadCPId::MAIL, std::string(623, 'c'));
    trelk::ProgramVersion v(trelk::ProgramVersion::CP);
    v.version = trelk::Version(4, 3, 0, "-beta");
    (void)packet->addPayload<trelk::PayloadVersion>(v);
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

// The fair reference: a decoder with the engine's checks that builds no objects. It copies the
// datagram, checks the header (its length field against the datagram, the optional parts present),
// and returns (type, offset, length) views of the payloads in a small fixed array: each payload's
// header there, its length at least 4 and inside the packet, nothing after a VERIFY payload, every
// type known or optional.
struct View {
  uint8_t type;
  uint16_t offset;
  uint16_t length;
};
struct Views {
  View items[16];
  size_t count = 0;
  bool valid = false;
};

bool viewDecode(const Bytes& copy, Views& out) {
  constexpr uint8_t FIRST = 0x30, LAST = 0x52, VERIFY = 0x37;
  if (copy.size() < 16) return false;
  const size_t length = (size_t(copy[14]) << 8) | copy[15];
  const size_t header = 16 + ((copy[11] & 0x80) ? 8 : 0) + ((copy[11] & 0x40) ? 2 : 0);
  if (length != copy.size() || header > copy.size()) return false;
  size_t pos = header;
  bool valid = true;
  while (pos < copy.size()) {
    if (pos + 4 > copy.size() || out.count == 16) return false;
    const uint8_t type = copy[pos];
    const size_t l = (size_t(copy[pos + 2]) << 8) | copy[pos + 3];
    if (l < 4) return false;
    if (pos + l > copy.size()) valid = false;
    if ((type < FIRST || type > LAST) && !(copy[pos + 1] & 0x80)) valid = false;
    if (out.count > 0 && out.items[out.count - 1].type == VERIFY) valid = false;
    out.items[out.count++] = View{type, static_cast<uint16_t>(pos), static_cast<uint16_t>(l)};
    pos += l;
  }
  out.valid = valid;
  return true;
}

void BM_ReferenceViewDecode(benchmark::State& state) {
  const Bytes bytes = wire(state.range(0) != 0);
  for (auto _ : state) {
    Bytes copy(bytes);
    Views views;
    benchmark::DoNotOptimize(viewDecode(copy, views));
    benchmark::DoNotOptimize(views.valid);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReferenceViewDecode)->Arg(0)->Arg(1);

}  // namespace

BENCHMARK_MAIN();
