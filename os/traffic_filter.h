#pragma once
// The traffic block as filter records in a sublayer of our own ("Кварнел"). Windows: WFP filters
// on the outbound transport layers (fwpuclnt.dll). Linux (lab): an nftables table "inet kvarnel".
// Among the filters that match a packet, the one with the highest weight decides; a packet that
// none matches is not our concern (it passes).
#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "base/error.h"

namespace os {

enum class FilterLayer : uint8_t {
  OutboundV4,  // FWPM_LAYER_OUTBOUND_TRANSPORT_V4
  OutboundV6,  // FWPM_LAYER_OUTBOUND_TRANSPORT_V6
};

enum class FilterAction : uint8_t { Block, Permit };

// One condition; every condition is an equality match (FWP_MATCH_EQUAL).
struct FilterCondition {
  enum class Field : uint8_t {
    RemoteAddress,  // FWPM_CONDITION_IP_REMOTE_ADDRESS: v4 (layer V4) or v6 (layer V6)
    LocalAddress,   // FWPM_CONDITION_IP_LOCAL_ADDRESS: v4
    Protocol,       // FWPM_CONDITION_IP_PROTOCOL: number as FWP_UINT8
    RemotePort,     // FWPM_CONDITION_IP_REMOTE_PORT: number as FWP_UINT16
  };
  Field field = Field::RemoteAddress;
  // Address fields: FWP_V4_ADDR_MASK on the V4 layer (host order, the first octet most
  // significant; mask with the prefix's leading bits set), FWP_V6_ADDR_MASK on the V6 layer
  // (network-order bytes and a prefix length).
  uint32_t v4Addr = 0;
  uint32_t v4Mask = 0;
  std::array<uint8_t, 16> v6Addr{};
  uint8_t v6PrefixLength = 0;
  uint16_t number = 0;  // Protocol, RemotePort

  bool operator==(const FilterCondition&) const = default;
};

// One filter: weight as FWP_UINT8, terminating action, no flags, no provider, zero key and
// context; named "Кварнел".
struct FilterRecord {
  FilterLayer layer = FilterLayer::OutboundV4;
  FilterAction action = FilterAction::Block;
  uint8_t weight = 0;
  std::vector<FilterCondition> conditions;

  bool operator==(const FilterRecord&) const = default;
};

struct FilterApplied {
  int held = 0;       // filters of ours in place now
  base::Error err;    // the first add that failed, if any
  int64_t code = 0;   // its numeric result (the platform's status)
};

class TrafficFilter {
 public:
  virtual ~TrafficFilter() = default;
  // Opens the session and our sublayer when they are not open yet, then removes every filter of
  // our sublayer that an earlier run left behind. Returns how many were removed (0 when it was
  // open already).
  virtual base::Result<int> open() = 0;
  virtual bool isOpen() = 0;
  // Makes the filters this process holds those of PLAN, as one atomic change: the old set stays
  // whole until the new one is in place. Held filters that PLAN still has stay as they are, so
  // a plan given again after a refusal adds only what was refused. An add that fails is skipped
  // (the first failure is reported); the others go in. A change that cannot be made at all
  // leaves the old set and reports why.
  virtual FilterApplied replace(const std::vector<FilterRecord>& plan) = 0;
  // Removes the filters this process holds and closes the session; the sublayer stays.
  virtual void close() = 0;
};

std::unique_ptr<TrafficFilter> newSystemTrafficFilter();

}  // namespace os
