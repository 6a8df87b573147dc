#include "os/linux/traffic_filter.h"

#include <algorithm>
#include <arpa/inet.h>
#include <mutex>

#include "base/ipaddr.h"
#include "os/file.h"
#include "os/runner.h"

namespace os::linux {

namespace {

using namespace std::chrono_literals;
using Field = FilterCondition::Field;

constexpr const char* kTable = "kvarnel";
constexpr const char* kComment = "comment \"Кварнел\"";
constexpr auto kLimit = 8s;

// The address part of an address condition: "a.b.c.d/n" (or a masked form) for v4, "v6/n".
std::string addressValue(const FilterCondition& c, bool v6) {
  if (v6) {
    char buf[INET6_ADDRSTRLEN];
    std::array<uint8_t, 16> masked = c.v6Addr;
    int bits = std::min<int>(c.v6PrefixLength, 128);
    for (int i = 0; i < 16; i++) {
      int keep = std::clamp(bits - 8 * i, 0, 8);
      masked[i] &= static_cast<uint8_t>(keep == 8 ? 0xFF : (0xFF00 >> keep) & 0xFF);
    }
    inet_ntop(AF_INET6, masked.data(), buf, sizeof buf);
    return std::string(buf) + "/" + std::to_string(bits);
  }
  int len = 0;
  while (len < 32 && (c.v4Mask & (0x80000000u >> len))) len++;
  return base::ipv4Text(c.v4Addr & c.v4Mask) + "/" + std::to_string(len);
}

bool contiguous(const FilterCondition& c) {
  int len = 0;
  while (len < 32 && (c.v4Mask & (0x80000000u >> len))) len++;
  return c.v4Mask == (len ? ~0u << (32 - len) : 0u);
}

std::string addressMatch(const char* what, const FilterCondition& c, bool v6) {
  std::string field = std::string(v6 ? "ip6 " : "ip ") + what;
  if (!v6 && !contiguous(c)) {
    return field + " & " + base::ipv4Text(c.v4Mask) + " == " + base::ipv4Text(c.v4Addr & c.v4Mask);
  }
  return field + " " + addressValue(c, v6);
}

// One rule for R; with REMOTES, its remote-address condition matches any of them (a set).
std::string rule(const FilterRecord& r, const std::vector<const FilterCondition*>& remotes) {
  bool v6 = r.layer == FilterLayer::OutboundV6;
  std::string out = v6 ? "meta nfproto ipv6" : "meta nfproto ipv4";
  // The protocol first: nft takes a transport port only behind it.
  std::vector<const FilterCondition*> conds;
  for (auto& c : r.conditions) conds.push_back(&c);
  std::stable_sort(conds.begin(), conds.end(), [](auto* a, auto* b) {
    return (a->field == Field::Protocol) > (b->field == Field::Protocol);
  });
  for (auto* c : conds) {
    switch (c->field) {
      case Field::RemoteAddress:
        if (remotes.size() > 1) {
          out += std::string(v6 ? " ip6" : " ip") + " daddr {";
          for (size_t i = 0; i < remotes.size(); i++) out += (i ? ", " : " ") + addressValue(*remotes[i], v6);
          out += " }";
        } else {
          out += " " + addressMatch("daddr", *c, v6);
        }
        break;
      case Field::LocalAddress:
        out += " " + addressMatch("saddr", *c, v6);
        break;
      case Field::Protocol:
        out += " meta l4proto " + std::to_string(c->number & 0xFF);
        break;
      case Field::RemotePort:
        out += " th dport " + std::to_string(c->number);
        break;
    }
  }
  out += " counter ";
  out += r.action == FilterAction::Permit ? "accept " : "drop ";
  out += kComment;
  return out;
}

class Nft : public TrafficFilter {
 public:
  explicit Nft(std::string dir) : dir_(std::move(dir)) {}
  ~Nft() override = default;

  base::Result<int> open() override {
    std::lock_guard lock(mu_);
    if (open_) return 0;
    int stale = 0;
    auto list = outputWithin(kLimit, Command{"nft", {"list", "table", "inet", kTable}});
    if (!list.err) {
      for (size_t at = 0; (at = list.output.find("Кварнел", at)) != std::string::npos; at++) stale++;
      if (auto l = load(std::string("table inet ") + kTable + " {}\ndelete table inet " + kTable + "\n"); l.err) {
        return l.err;
      }
    }
    open_ = true;
    return stale;
  }

  bool isOpen() override {
    std::lock_guard lock(mu_);
    return open_;
  }

  FilterApplied replace(const std::vector<FilterRecord>& plan) override {
    std::lock_guard lock(mu_);
    FilterApplied a;
    auto r = load(nftRuleset(plan));
    if (r.err) {
      a.held = held_;
      a.err = r.err;
      a.code = r.code;
      return a;
    }
    held_ = static_cast<int>(plan.size());
    a.held = held_;
    return a;
  }

  void close() override {
    std::lock_guard lock(mu_);
    if (!open_) return;
    // Created first, so that the delete finds a table whatever is there.
    (void)load(std::string("table inet ") + kTable + " {}\ndelete table inet " + kTable + "\n");
    held_ = 0;
    open_ = false;
  }

 private:
  struct Loaded {
    base::Error err;
    int64_t code = 0;
  };
  Loaded load(const std::string& text) {
    std::string path = joinPath(dir_, "filters.nft");
    if (auto e = writeFileWhole(path, text)) return {e, 0};
    auto out = outputWithin(kLimit, Command{"nft", {"-f", path}});
    (void)removeFile(path);  // rewritten whole by the next load
    if (!out.err) return {};
    int64_t code = 0;
    const std::string& m = out.err.message();
    if (m.rfind("exit status ", 0) == 0) code = std::strtoll(m.c_str() + 12, nullptr, 10);
    return {out.err, code};
  }

  std::mutex mu_;
  std::string dir_;
  bool open_ = false;
  int held_ = 0;
};

}  // namespace

std::string nftRuleset(const std::vector<FilterRecord>& plan) {
  // Records that differ only in their remote address become one rule over a set of addresses:
  // the same decision at the same weight, and one lookup instead of a rule per address.
  struct Group {
    const FilterRecord* first;
    std::vector<const FilterCondition*> remotes;
  };
  std::vector<Group> groups;
  auto remoteOf = [](const FilterRecord& r) -> const FilterCondition* {
    const FilterCondition* found = nullptr;
    for (auto& c : r.conditions) {
      if (c.field != Field::RemoteAddress) continue;
      if (found) return nullptr;
      found = &c;
    }
    // Only plain prefixes go into a set.
    if (found && r.layer == FilterLayer::OutboundV4 && !contiguous(*found)) return nullptr;
    return found;
  };
  auto sameButRemote = [](const FilterRecord& a, const FilterRecord& b) {
    if (a.layer != b.layer || a.action != b.action || a.weight != b.weight) return false;
    if (a.conditions.size() != b.conditions.size()) return false;
    for (size_t i = 0; i < a.conditions.size(); i++) {
      if (a.conditions[i].field != b.conditions[i].field) return false;
      if (a.conditions[i].field != Field::RemoteAddress && !(a.conditions[i] == b.conditions[i])) return false;
    }
    return true;
  };
  for (auto& r : plan) {
    auto* remote = remoteOf(r);
    Group* into = nullptr;
    if (remote) {
      for (auto& g : groups) {
        if (!g.remotes.empty() && sameButRemote(*g.first, r)) {
          into = &g;
          break;
        }
      }
    }
    if (into) {
      into->remotes.push_back(remote);
    } else {
      groups.push_back({&r, {}});
      if (remote) groups.back().remotes.push_back(remote);
    }
  }
  std::stable_sort(groups.begin(), groups.end(), [](auto& a, auto& b) { return a.first->weight > b.first->weight; });
  std::string t = std::string("table inet ") + kTable + " {}\ndelete table inet " + kTable + "\n";
  t += std::string("table inet ") + kTable + " {\n\tchain out {\n\t\ttype filter hook output priority filter; policy accept;\n";
  for (auto& g : groups) t += "\t\t" + rule(*g.first, g.remotes) + "\n";
  t += "\t}\n}\n";
  return t;
}

std::unique_ptr<TrafficFilter> newNftFilter(std::string workDir) { return std::make_unique<Nft>(std::move(workDir)); }

}  // namespace os::linux

namespace os {

std::unique_ptr<TrafficFilter> newSystemTrafficFilter() { return linux::newNftFilter("/run"); }

}  // namespace os
