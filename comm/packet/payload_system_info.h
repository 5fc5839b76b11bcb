#pragma once
// SYSTEM_INFO (0x4A): the client's last NAT analysis as a list of statistics items.
//
//   id name                  wire  value
//    1 stunDnsLatency        u32   milliseconds to resolve the STUN server
//    2 stunUdpLatency        u32   UDP latency to the STUN server, milliseconds
//    3 stunMapping           u8    stun::StunMappingType
//    4 stunFiltering         u8    stun::StunFilteringType
//    5 stunMissingFirewall   u8    bool
//    6 stunPortPreserving    u8    bool
//    7 stunHairPinning       u8    bool
//    8 stunGenericNatAlg     u8    bool
//    9 nat64                 u8    stun::Nat64Type
//   10 globalIpChanges       u8    bool
#include <cstdint>
#include <memory>
#include <string>

#include "comm/packet/stats_info.h"
#include "comm/packet/stun_result.h"

namespace trelk {

enum tp_payload_system_info_e : uint8_t {
  SYSTEM_INFO_STUN_DNS_LATENCY = 1,
  SYSTEM_INFO_STUN_UDP_LATENCY = 2,
  SYSTEM_INFO_STUN_MAPPING = 3,
  SYSTEM_INFO_STUN_FILTERING = 4,
  SYSTEM_INFO_STUN_MISSING_FIREWALL = 5,
  SYSTEM_INFO_STUN_PORT_PRESERVING = 6,
  SYSTEM_INFO_STUN_HAIR_PINNING = 7,
  SYSTEM_INFO_STUN_GENERIC_NAT_ALG = 8,
  SYSTEM_INFO_NAT64 = 9,
  SYSTEM_INFO_GLOBAL_IP_CHANGES = 10,
};
constexpr size_t SYSTEM_INFO_ITEM_COUNT = 10;

template <>
struct SIName<tp_payload_system_info_e> {
  static std::string name(tp_payload_system_info_e id);
};

// The STUN printers' texts: a name, or the number for a value outside the enumeration.
template <>
struct SIJson<stun::StunMappingType> {
  static Json::Value toJson(stun::StunMappingType v);
};
template <>
struct SIJson<stun::StunFilteringType> {
  static Json::Value toJson(stun::StunFilteringType v);
};
template <>
struct SIJson<stun::Nat64Type> {
  static Json::Value toJson(stun::Nat64Type v);
};

typedef StatsInfoTemplate<uint32_t, uint32_t, SYSTEM_INFO_STUN_DNS_LATENCY, tp_payload_system_info_e>
    SIStunDnsLatency;
typedef StatsInfoTemplate<uint32_t, uint32_t, SYSTEM_INFO_STUN_UDP_LATENCY, tp_payload_system_info_e>
    SIStunUdpLatency;
typedef StatsInfoTemplate<uint8_t, stun::StunMappingType, SYSTEM_INFO_STUN_MAPPING, tp_payload_system_info_e>
    SIStunMapping;
typedef StatsInfoTemplate<uint8_t, stun::StunFilteringType, SYSTEM_INFO_STUN_FILTERING,
                          tp_payload_system_info_e>
    SIStunFiltering;
typedef StatsInfoTemplate<uint8_t, bool, SYSTEM_INFO_STUN_MISSING_FIREWALL, tp_payload_system_info_e>
    SIStunMissingFirewall;
typedef StatsInfoTemplate<uint8_t, bool, SYSTEM_INFO_STUN_PORT_PRESERVING, tp_payload_system_info_e>
    SIStunPortPreserving;
typedef StatsInfoTemplate<uint8_t, bool, SYSTEM_INFO_STUN_HAIR_PINNING, tp_payload_system_info_e>
    SIStunHairPinning;
typedef StatsInfoTemplate<uint8_t, bool, SYSTEM_INFO_STUN_GENERIC_NAT_ALG, tp_payload_system_info_e>
    SIStunGenericNatAlg;
typedef StatsInfoTemplate<uint8_t, stun::Nat64Type, SYSTEM_INFO_NAT64, tp_payload_system_info_e> SINat64;
typedef StatsInfoTemplate<uint8_t, bool, SYSTEM_INFO_GLOBAL_IP_CHANGES, tp_payload_system_info_e>
    SIGlobalIpChanges;

class PayloadSystemInfo : public PayloadStatsList {
 public:
  PayloadSystemInfo();
  explicit PayloadSystemInfo(const IBuffer& body);
  ~PayloadSystemInfo() override;

  // Null for an unknown id (logged) or a value too short for the id's wire type.
  static std::shared_ptr<StatsInfo> createSystemInfo(const IBuffer& value, uint8_t id);

  void addSystemInfo(std::shared_ptr<StatsInfo> item) { addItem(std::move(item)); }
  // Appends the analysis' items: 3, 4, 5 (only with a firewall finding), 6, 7, 8, 10, 9, 1, 2.
  void addStunResult(const stun::StunResult& result);
};

}  // namespace trelk
