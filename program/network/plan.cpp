#include "program/network/plan.h"

namespace program::net {

namespace {

using Field = os::FilterCondition::Field;

os::FilterCondition v4(Field f, uint32_t addr, uint32_t mask) {
  os::FilterCondition c;
  c.field = f;
  c.v4Addr = addr;
  c.v4Mask = mask;
  return c;
}

os::FilterCondition number(Field f, uint16_t n) {
  os::FilterCondition c;
  c.field = f;
  c.number = n;
  return c;
}

os::FilterRecord filter(os::FilterLayer layer, os::FilterAction action, uint8_t weight,
                        std::vector<os::FilterCondition> conds) {
  os::FilterRecord r;
  r.layer = layer;
  r.action = action;
  r.weight = weight;
  r.conditions = std::move(conds);
  return r;
}

constexpr uint32_t kTunnelLocal = 0x0A600000;  // 10.96.0.0/15
constexpr uint32_t kTunnelLocalMask = 0xFFFE0000;
constexpr uint8_t kUdp = 17;
constexpr uint16_t kQuicPort = 443;

}  // namespace

void addRange(std::vector<os::FilterRecord>& plan, const V4Prefix& p) {
  auto remote = v4(Field::RemoteAddress, p.addr, p.mask());
  plan.push_back(filter(os::FilterLayer::OutboundV4, os::FilterAction::Block, 14, {remote}));
  plan.push_back(filter(os::FilterLayer::OutboundV4, os::FilterAction::Permit, 15,
                        {remote, v4(Field::LocalAddress, kTunnelLocal, kTunnelLocalMask)}));
}

void addIPv6Cut(std::vector<os::FilterRecord>& plan) {
  os::FilterCondition c;
  c.field = Field::RemoteAddress;
  c.v6Addr[0] = 0x20;
  c.v6PrefixLength = 3;
  plan.push_back(filter(os::FilterLayer::OutboundV6, os::FilterAction::Block, 14, {c}));
}

void addQuic(std::vector<os::FilterRecord>& plan, const std::vector<uint32_t>& entrances) {
  for (uint32_t e : entrances) {
    plan.push_back(filter(os::FilterLayer::OutboundV4, os::FilterAction::Permit, 15,
                          {v4(Field::RemoteAddress, e, 0xFFFFFFFF), number(Field::Protocol, kUdp),
                           number(Field::RemotePort, kQuicPort)}));
  }
  plan.push_back(filter(os::FilterLayer::OutboundV4, os::FilterAction::Block, 13,
                        {number(Field::Protocol, kUdp), number(Field::RemotePort, kQuicPort)}));
}

std::vector<os::FilterRecord> blockPlan(bool up, const std::vector<uint32_t>& tunnelAddrs,
                                        const std::vector<V4Prefix>& ranges, const std::vector<uint32_t>& entrances) {
  std::vector<os::FilterRecord> plan;
  if (up) {
    for (uint32_t a : tunnelAddrs) addRange(plan, V4Prefix{a, 32});
  }
  for (auto& r : ranges) addRange(plan, r);
  addIPv6Cut(plan);
  addQuic(plan, entrances);
  return plan;
}

}  // namespace program::net
