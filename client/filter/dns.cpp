#include "client/filter/dns.h"

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/ipaddr.h"
#include "base/text.h"
#include "client/log.h"

namespace client {
namespace {

inline uint16_t get16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
inline char lowerChar(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

bool endsWithLower(std::string_view s, std::string_view lowSuffix) {
  if (s.size() < lowSuffix.size()) return false;
  s.remove_prefix(s.size() - lowSuffix.size());
  for (size_t i = 0; i < s.size(); ++i)
    if (lowerChar(s[i]) != lowSuffix[i]) return false;
  return true;
}
std::string_view dropDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// The shared name skip: the offset just past the name at `off`, or nothing. Compression pointers
// end the name without being followed; at most 31 labels.
std::optional<size_t> skipName(std::span<const uint8_t> m, size_t off) {
  for (int labels = 0;; ++labels) {
    if (labels == 32 || off >= m.size()) return std::nullopt;
    uint8_t b = m[off];
    if (b == 0) return off + 1;
    if ((b & 0xC0) == 0xC0) {
      if (off + 1 < m.size()) return off + 2;
      return std::nullopt;
    }
    if (b & 0xC0) return std::nullopt;
    off += 1 + size_t(b);
  }
}

// Calls f(offset of TYPE, type, rdlength) for the first `count` records after the question;
// stops at the first record that cannot be read.
template <class F>
void walkRecords(std::span<const uint8_t> m, size_t count, F&& f) {
  auto q = skipName(m, 12);
  if (!q) return;
  size_t off = *q + 4;
  for (size_t i = 0; i < count; ++i) {
    auto n = skipName(m, off);
    if (!n || *n + 10 > m.size()) return;
    size_t at = *n;
    uint16_t type = get16(&m[at]);
    size_t rdlen = get16(&m[at + 8]);
    if (at + 10 + rdlen > m.size()) return;
    f(at, type, rdlen);
    off = at + 10 + rdlen;
  }
}

std::string joinComma(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}

}  // namespace

bool serviceName(std::string_view name) {
  if (name.empty()) return false;
  if (name[0] == '_') return true;
  for (size_t i = 0; i + 1 < name.size(); ++i)
    if (name[i] == '.' && name[i + 1] == '_') return true;
  return endsWithLower(name, ".arpa") || endsWithLower(name, ".local");
}

bool listed(std::string_view name, const std::vector<std::string>& suffixes) {
  std::string n, s;
  lowerName(name, n);
  for (const auto& raw : suffixes) {
    lowerName(raw, s);
    if (s.empty()) continue;
    if (n == s) return true;
    if (n.size() > s.size() && n[n.size() - s.size() - 1] == '.' && n.ends_with(s)) return true;
  }
  return false;
}

struct SuffixSet::Impl {
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  std::unordered_set<std::string, Hash, std::equal_to<>> set;
};

SuffixSet::SuffixSet(const std::vector<std::string>& suffixes) : impl_(std::make_unique<Impl>()) {
  std::string low;
  for (const auto& s : suffixes) {
    lowerName(s, low);
    if (!low.empty()) impl_->set.insert(low);
  }
}
SuffixSet::~SuffixSet() = default;
SuffixSet::SuffixSet(SuffixSet&&) noexcept = default;

bool SuffixSet::contains(std::string_view name) const {
  if (impl_->set.empty()) return false;
  if (impl_->set.find(name) != impl_->set.end()) return true;
  for (size_t i = 0; i < name.size(); ++i)
    if (name[i] == '.' && impl_->set.find(name.substr(i + 1)) != impl_->set.end()) return true;
  return false;
}

void lowerName(std::string_view name, std::string& out) {
  name = dropDot(name);
  // Names on the wire are mostly ASCII (IDN as punycode); others, sent as UTF-8, take Unicode's case.
  if (std::any_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    out = base::toLower(name);
    return;
  }
  out.resize(name.size());
  for (size_t i = 0; i < name.size(); ++i) out[i] = lowerChar(name[i]);
}

bool questionNameInto(std::span<const uint8_t> m, std::string& name) {
  name.clear();
  if (m.size() < 12) return false;
  size_t off = 12;
  for (int labels = 0;; ++labels) {
    if (labels == 32 || off >= m.size()) return false;
    uint8_t b = m[off];
    if (b == 0) return true;
    if (b >= 64 || off + 1 + b > m.size()) return false;
    if (labels) name += '.';
    name.append(reinterpret_cast<const char*>(&m[off + 1]), b);
    off += 1 + size_t(b);
  }
}

std::optional<std::string> questionName(std::span<const uint8_t> m) {
  std::string name;
  if (!questionNameInto(m, name)) return std::nullopt;
  return name;
}

uint16_t questionType(std::span<const uint8_t> m) {
  auto end = skipName(m, 12);
  if (!end || *end + 2 > m.size()) return 0;
  return get16(&m[*end]);
}

bool dnsQueryInto(std::span<uint8_t> p, std::string& name, std::span<uint8_t>& message) {
  if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 17) return false;
  size_t h = size_t(p[0] & 0x0F) * 4;
  if (h < 20 || p.size() < h + 8) return false;
  if (base::ipv4Of(&p[16]) != steeringResolver) return false;
  if (get16(&p[h + 2]) != 53) return false;
  auto m = p.subspan(h + 8);
  if (m.size() < 12 || (m[2] & 0x80)) return false;
  if (!questionNameInto(m, name)) return false;
  message = m;
  return true;
}

std::optional<DnsQuery> dnsQuery(std::span<uint8_t> p) {
  DnsQuery q;
  if (!dnsQueryInto(p, q.name, q.message)) return std::nullopt;
  return q;
}

std::vector<uint8_t> emptyNoData(std::span<const uint8_t> q) {
  if (q.size() < 12) return {};
  auto end = skipName(q, 12);
  if (!end || *end + 4 > q.size()) return {};
  std::vector<uint8_t> out(q.begin(), q.begin() + std::ptrdiff_t(*end + 4));
  out[2] = 0x81;
  out[3] = 0x80;
  put16(&out[4], 1);
  std::memset(&out[6], 0, 6);
  return out;
}

std::vector<uint8_t> dnsResponsePacket(std::span<const uint8_t> qp, std::span<const uint8_t> answer) {
  if (qp.empty()) return {};
  size_t h = size_t(qp[0] & 0x0F) * 4;
  if (h < 20 || h + 8 + answer.size() > maxDnsPacket || qp.size() < h + 8) return {};
  std::vector<uint8_t> out(h + 8 + answer.size());
  std::memcpy(out.data(), qp.data(), h + 8);
  if (!answer.empty()) std::memcpy(&out[h + 8], answer.data(), answer.size());
  uint8_t tmp[4];
  std::memcpy(tmp, &out[12], 4);
  std::memcpy(&out[12], &out[16], 4);
  std::memcpy(&out[16], tmp, 4);
  put16(&out[2], uint16_t(out.size()));
  out[10] = out[11] = 0;
  put16(&out[10], ipv4HeaderChecksum(std::span<const uint8_t>(out).first(h)));
  uint8_t ports[2] = {out[h], out[h + 1]};
  out[h] = out[h + 2];
  out[h + 1] = out[h + 3];
  out[h + 2] = ports[0];
  out[h + 3] = ports[1];
  put16(&out[h + 4], uint16_t(answer.size() + 8));
  out[h + 6] = out[h + 7] = 0;
  uint16_t c = transportChecksum(&out[12], &out[16], 17, std::span<const uint8_t>(out).subspan(h));
  put16(&out[h + 6], c ? c : 0xFFFF);
  return out;
}

void mapAnswerA(std::span<uint8_t> m, AddressPool& pool) {
  if (m.size() < 12) return;
  walkRecords(m, get16(&m[6]), [&](size_t at, uint16_t type, size_t rdlen) {
    if (type != typeA || rdlen != 4) return;
    uint8_t* rd = &m[at + 10];
    uint32_t real = base::ipv4Of(rd);
    if (!usableIPv4(real)) return;
    base::putIPv4(rd, pool.assign(real));
  });
}

std::vector<std::string> answerIPv4(std::span<const uint8_t> m) {
  std::vector<std::string> out;
  if (m.size() < 12) return out;
  walkRecords(m, get16(&m[6]), [&](size_t at, uint16_t type, size_t rdlen) {
    if (type == typeA && rdlen == 4) out.push_back(base::ipv4Text(base::ipv4Of(&m[at + 10])));
  });
  return out;
}

void clampTTL(std::span<uint8_t> m, uint32_t max) {
  if (m.size() < 12) return;
  walkRecords(m, size_t(get16(&m[6])) + get16(&m[8]), [&](size_t at, uint16_t, size_t) {
    uint8_t* p = &m[at + 4];
    uint32_t ttl = base::ipv4Of(p);
    if (ttl > max) base::putIPv4(p, max);
  });
}

ExitAnswer rewriteExitAnswer(std::span<uint8_t> p, AddressPool& pool) {
  if (p.size() < 28 || (p[0] >> 4) != 4 || p[9] != 17 || base::ipv4Of(&p[12]) != exitResolver) return {};
  size_t h = size_t(p[0] & 0x0F) * 4;
  if (h < 20 || p.size() < h + 12 || get16(&p[h]) != 53) return {};
  if (p.size() - (h + 8) < 12 || !(p[h + 8 + 2] & 0x80)) return {};
  size_t t = get16(&p[2]);
  size_t keep = (h + 8 <= t && t <= p.size()) ? t : p.size();
  // Only the part handed to the system is mapped: bytes past the total length are cut off.
  auto msg = p.subspan(h + 8, keep - (h + 8));
  std::string name;
  (void)questionNameInto(msg, name);
  mapAnswerA(msg, pool);
  static const uint8_t steering[4] = {10, 97, 0, 53};
  rewriteAddr(p.first(keep), Which::Source, steering);
  auto ips = answerIPv4(msg);
  if (ips.empty())
    logf("dns.exit name=%s empty=1", name);
  else
    logf("dns.exit name=%s ip=%s", name, joinComma(ips));
  return {keep, true};
}

std::string dnsEndpoint(std::string_view server) {
  std::string out;
  bool v6 = server.find(':') != std::string_view::npos;
  out.reserve(server.size() + 5);
  if (v6) out += '[';
  out.append(server);
  out.append(v6 ? "]:53" : ":53");
  return out;
}

std::vector<uint8_t> askOne(const os::Cancel& cancel, const std::string& server, std::span<const uint8_t> query,
                            const Upstream& up) {
  auto udp = up.udp ? up.udp : os::systemDnsUdp();
  auto reply = udp->exchange(dnsEndpoint(server), query, std::chrono::steady_clock::now() + up.timeout, cancel);
  if (reply.size() <= 11) return {};
  return reply;
}

namespace {
struct QueryState {
  std::mutex mu;
  std::condition_variable cv;
  os::Cancel cancel;
  std::vector<uint8_t> query;
  std::vector<uint8_t> answer;
  size_t done = 0;
};
}  // namespace

std::vector<uint8_t> queryDNS(const std::vector<std::string>& servers, std::span<const uint8_t> query,
                              const Upstream& up) {
  static const std::vector<std::string> fallback = {"8.8.8.8", "8.8.4.4"};
  const auto& list = servers.empty() ? fallback : servers;
  auto deadline = std::chrono::steady_clock::now() + up.timeout;
  auto st = std::make_shared<QueryState>();
  st->query.assign(query.begin(), query.end());
  Upstream task = up;
  if (!task.udp) task.udp = os::systemDnsUdp();
  size_t started = 0;
  for (const auto& server : list) {
    try {
      // Detached: a task that finishes after the winner only records its result and leaves.
      std::thread([st, server, task] {
        auto reply = askOne(st->cancel, server, st->query, task);
        std::lock_guard<std::mutex> g(st->mu);
        if (!reply.empty() && st->answer.empty()) st->answer = std::move(reply);
        ++st->done;
        st->cv.notify_all();
      }).detach();
      ++started;
    } catch (const std::system_error&) {
      // No thread: this server counts as done without an answer.
    }
  }
  std::vector<uint8_t> result;
  {
    std::unique_lock<std::mutex> l(st->mu);
    // Short slices: under Wine a notification from a thread that exits right after it can be lost.
    while (st->answer.empty() && st->done < started) {
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) break;
      st->cv.wait_for(l, std::min<std::chrono::steady_clock::duration>(deadline - now, std::chrono::milliseconds(50)));
    }
    result = st->answer;
  }
  st->cancel.cancel();
  return result;
}

}  // namespace client
