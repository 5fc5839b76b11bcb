#include "comm/packet/payload_system_info.h"

#include <sstream>

#include "base/log.h"

namespace trelk {
namespace detail {

template <>
struct SIItem<tp_payload_system_info_e, SYSTEM_INFO_STUN_DNS_LATENCY> { typedef SIStunDnsLatency type; };
template <>
struct SIItem<tp_payload_system_info_e, SYSTEM_INFO_STUN_UDP_LATENCY> { typedef SIStunUdpLatency type; };
template <>
struct SIItem<tp_payload_system_info_e, SYSTEM_INFO_STUN_MAPPING> { typedef SIStunMapping type; };
template <>
struct SIItem<tp_payload_system_info_e, SYSTEM_INFO_STUN_FILTERING> { typedef SIStunFiltering type; };
template <>
struct SIItem<tp_payload_system_info_e, SYSTEM_INFO_STUN_MISSING_FIREWALL> {
  typedef SIStunMissingFirewall type;
};
template <>
struct SIItem<tp_payload_system_info_e, SYSTEM_INFO_STUN_PORT_PRESERVING> {
  typedef SIStunPortPreserving type;
};
template <>
struct SIItem<tp_payload_system_info_e, SYSTEM_INFO_STUN_HAIR_PINNING> { typedef SIStunHairPinning type; };
template <>
struct SIItem<tp_payload_system_info_e, SYSTEM_INFO_STUN_GENERIC_NAT_ALG> {
  typedef SIStunGenericNatAlg type;
};
template <>
struct SIItem<tp_payload_system_info_e, SYSTEM_INFO_NAT64> { typedef SINat64 type; };
template <>
struct SIItem<tp_payload_system_info_e, SYSTEM_INFO_GLOBAL_IP_CHANGES> { typedef SIGlobalIpChanges type; };

}  // namespace detail

namespace {

const char* const NAMES[SYSTEM_INFO_ITEM_COUNT + 1] = {
    nullptr,
    "stunDnsLatency",
    "stunUdpLatency",
    "stunMapping",
    "stunFiltering",
    "stunMissingFirewall",
    "stunPortPreserving",
    "stunHairPinning",
    "stunGenericNatAlg",
    "nat64",
    "globalIpChanges",
};

constexpr auto DECODERS = detail::decoders<tp_payload_system_info_e>(
    std::make_index_sequence<SYSTEM_INFO_ITEM_COUNT>());

template <typename T>
Json::Value printed(T v) {
  std::ostringstream os;
  os << v;
  return Json::Value(os.str());
}

uint8_t byteOf(bool b) { return b ? 1 : 0; }

}  // namespace

std::string SIName<tp_payload_system_info_e>::name(tp_payload_system_info_e id) {
  return detail::nameIn(NAMES, id);
}

Json::Value SIJson<stun::StunMappingType>::toJson(stun::StunMappingType v) { return printed(v); }
Json::Value SIJson<stun::StunFilteringType>::toJson(stun::StunFilteringType v) { return printed(v); }
Json::Value SIJson<stun::Nat64Type>::toJson(stun::Nat64Type v) { return printed(v); }

PayloadSystemInfo::PayloadSystemInfo() : PayloadStatsList(SYSTEM_INFO) {}

PayloadSystemInfo::PayloadSystemInfo(const IBuffer& body)
    : PayloadStatsList(SYSTEM_INFO, body, &PayloadSystemInfo::createSystemInfo) {}

PayloadSystemInfo::~PayloadSystemInfo() = default;

std::shared_ptr<StatsInfo> PayloadSystemInfo::createSystemInfo(const IBuffer& value, uint8_t id) {
  if (const detail::SIDecoder decode = detail::decoderOf(DECODERS, id)) return decode(value);
  TLOG_ERROR << "Unknown system info type " << static_cast<unsigned>(id);
  return nullptr;
}

void PayloadSystemInfo::addStunResult(const stun::StunResult& result) {
  addItem(std::make_shared<SIStunMapping>(static_cast<uint8_t>(result.mappingType)));
  addItem(std::make_shared<SIStunFiltering>(static_cast<uint8_t>(result.filteringType)));
  if (result.missingRouterFirewall) {
    addItem(std::make_shared<SIStunMissingFirewall>(byteOf(*result.missingRouterFirewall)));
  }
  addItem(std::make_shared<SIStunPortPreserving>(byteOf(result.portPreserving)));
  addItem(std::make_shared<SIStunHairPinning>(byteOf(result.hairpin)));
  addItem(std::make_shared<SIStunGenericNatAlg>(byteOf(result.genericNatAlg)));
  addItem(std::make_shared<SIGlobalIpChanges>(byteOf(result.globalIpChanges)));
  stun::Nat64Type nat64 = stun::Nat64Type::NOT_PRESENT;
  if (result.nat64.present) {
    nat64 = result.nat64.predictable ? stun::Nat64Type::PREDICTABLE : stun::Nat64Type::UNPREDICTABLE;
  }
  addItem(std::make_shared<SINat64>(static_cast<uint8_t>(nat64)));
  addItem(std::make_shared<SIStunDnsLatency>(result.dnsLatency));
  addItem(std::make_shared<SIStunUdpLatency>(result.udpLatency));
}

}  // namespace trelk
