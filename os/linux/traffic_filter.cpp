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

std::string v4Match(const char* what, uint32_t addr, uint32_t mask) {
  int len = 0;
  while (len < 32 && (mask & (0x80000000u >> len))) len++;
  bool prefix = mask == (len ? ~0u << (32 - len) : 0u);
  std::string field = std::string("ip ") + what;
  if (prefix) return field + " " + base::ipv4Text(addr & mask) + "/" + std::to_string(len);
  return field + " & " + base::ipv4Text(mask) + " == " + base::ipv4Text(addr & mask);
}

std::string v6Match(const char* what, const std::array<uint8_t, 16>& addr, uint8_t len) {
  char buf[INET6_ADDRSTRLEN];
  std::array<uint8_t, 16> masked = addr;
  int bits = std::min<int>(len, 128);
  for (int i = 0; i < 16; i++) {
    int keep = std::clamp(bits - 8 * i, 0, 8);
    masked[i] &= static_cast<uint8_t>(keep == 8 ? 0xFF : (0xFF00 >> keep) & 0xFF);
  }
  inet_ntop(AF_INET6, masked.data(), buf, sizeof buf);
  return std::string("ip6 ") + what + " " + buf + "/" + std::to_string(bits);
}

std::string rule(const FilterRecord& r) {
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
        out += " " + (v6 ? v6Match("daddr", c->v6Addr, c->v6PrefixLength) : v4Match("daddr", c->v4Addr, c->v4Mask));
        break;
      case Field::LocalAddress:
        out += " " + (v6 ? v6Match("saddr", c->v6Addr, c->v6PrefixLength) : v4Match("saddr", c->v4Addr, c->v4Mask));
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
  std::vector<const FilterRecord*> order;
  for (auto& r : plan) order.push_back(&r);
  std::stable_sort(order.begin(), order.end(), [](auto* a, auto* b) { return a->weight > b->weight; });
  std::string t = std::string("table inet ") + kTable + " {}\ndelete table inet " + kTable + "\n";
  t += std::string("table inet ") + kTable + " {\n\tchain out {\n\t\ttype filter hook output priority filter; policy accept;\n";
  for (auto* r : order) t += "\t\t" + rule(*r) + "\n";
  t += "\t}\n}\n";
  return t;
}

std::unique_ptr<TrafficFilter> newNftFilter(std::string workDir) { return std::make_unique<Nft>(std::move(workDir)); }

}  // namespace os::linux

namespace os {

std::unique_ptr<TrafficFilter> newSystemTrafficFilter() { return linux::newNftFilter("/run"); }

}  // namespace os
