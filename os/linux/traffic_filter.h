#pragma once
// The lab's stand-in of the filter layer: an nftables table "inet kvarnel" with one output chain.
// Each filter record becomes a rule, and records that differ only in their remote address share
// one rule over a set of addresses; the rules stand in order of falling weight, so the first that
// matches decides as the highest-weight filter does in the Windows sublayer, and a packet that
// none matches passes. Every change loads a whole ruleset with `nft -f` (atomic); open removes a
// table that a killed run left behind (and counts its rules as the stale filters), close deletes
// the table.
#include <memory>
#include <string>
#include <vector>

#include "os/traffic_filter.h"

namespace os::linux {

// The ruleset text for PLAN (the table replaced whole); the records' conditions must fit their
// layer (v4 addresses on the V4 layer, a v6 remote address on the V6 layer).
std::string nftRuleset(const std::vector<FilterRecord>& plan);

// WORKDIR holds the short-lived ruleset file.
std::unique_ptr<TrafficFilter> newNftFilter(std::string workDir);

}  // namespace os::linux
