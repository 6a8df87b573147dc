#pragma once
// The traffic block's filters. Highest weight decides: 15 permits a listed destination from a
// tunnel address (10.96.0.0/15) and UDP 443 to an entrance; 14 blocks listed destinations and
// IPv6 to 2000::/3; 13 blocks all other UDP to port 443.
#include <cstdint>
#include <vector>

#include "os/traffic_filter.h"
#include "program/network/addresses.h"

namespace program::net {

// Block PREFIX outside the tunnel (two filters).
void addRange(std::vector<os::FilterRecord>& plan, const V4Prefix& prefix);
// Block IPv6 to 2000::/3 (one filter).
void addIPv6Cut(std::vector<os::FilterRecord>& plan);
// Block QUIC except to the entrances (one filter each, and one more).
void addQuic(std::vector<os::FilterRecord>& plan, const std::vector<uint32_t>& entrances);

// The whole block: the tunnel addresses as /32 (only when UP), the ranges, the IPv6 cut, QUIC.
std::vector<os::FilterRecord> blockPlan(bool up, const std::vector<uint32_t>& tunnelAddrs,
                                        const std::vector<V4Prefix>& ranges, const std::vector<uint32_t>& entrances);

}  // namespace program::net
