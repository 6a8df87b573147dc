// The filter engine as the lab carries it out. The relay holds the sublayers and filters (so they
// outlive the service's process, as WFP's non-dynamic objects do) and materialises them as the
// nft table "inet kvlwfp": an output chain that jumps to one chain per sublayer, each holding its
// filters in weight order, highest first. Within a sublayer the first match decides (permit =
// go on to the next sublayer, block = drop), so a block in any sublayer wins, as in WFP's
// arbitration. Every change replaces the whole table in one nft transaction, and the objects the
// engine holds are written to DIR/fwp.state for the lab's checks. A record the lab cannot carry
// out is refused with an error code and logged, never dropped in silence.
#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <random>
#include <sstream>

#include "relay.h"

namespace kvl {

namespace {

// Answers a session's requests by copying a set of objects, changing the copy and publishing it.
// An add or delete checks the request against the current set, edits its copy and passes it to
// commitChange, which keeps it in the session's open transaction or has apply run it through nft
// and only then makes it the committed set. fwpOpen makes the session, fwpRequest dispatches on
// the verb, and fwpClose takes a dynamic session's objects away. The sessions share FwpState
// through Relay::fwp, so fwpInit has to come first and Relay::mu has to be held by the callers.
constexpr uint32_t E_CALLOUT_NOT_FOUND = 0x80320001, E_CONDITION_NOT_FOUND = 0x80320002,
                   E_FILTER_NOT_FOUND = 0x80320003, E_LAYER_NOT_FOUND = 0x80320004,
                   E_PROVIDER_NOT_FOUND = 0x80320005, E_SUBLAYER_NOT_FOUND = 0x80320007,
                   E_ALREADY_EXISTS = 0x80320009, E_IN_USE = 0x8032000A, E_DYNAMIC_SESSION = 0x8032000B,
                   E_WRONG_SESSION = 0x8032000C, E_NO_TXN = 0x8032000D, E_BUILTIN_OBJECT = 0x80320017,
                   E_TXN_IN_PROGRESS = 0x8032000E, E_TXN_ABORTED = 0x8032000F, E_INCOMPATIBLE_TXN = 0x80320011,
                   E_TIMEOUT = 0x80320012, E_INVALID_ENUMERATOR = 0x8032001D, E_INVALID_NET_MASK = 0x8032001F,
                   E_NULL_DISPLAY_NAME = 0x80320023, E_INVALID_ACTION_TYPE = 0x80320024,
                   E_INVALID_WEIGHT = 0x80320025, E_MATCH_TYPE_MISMATCH = 0x80320026, E_TYPE_MISMATCH = 0x80320027,
                   E_INVALID_PARAMETER = 0x80320035;

const std::string kLayerV4 = "{09E61AEA-D214-46E2-9B21-B26B0B2F28C8}";  // FWPM_LAYER_OUTBOUND_TRANSPORT_V4
const std::string kLayerV6 = "{E1735BDE-013F-4655-B351-A49E15762DF0}";  // FWPM_LAYER_OUTBOUND_TRANSPORT_V6
// Fields, layers and keys are compared as plain strings, so these constants have to keep the
// braces and upper case that isGuid demands of a request.
const std::string kRemoteAddress = "{B235AE9A-1D64-49B8-A44C-5FF3D9095045}";
const std::string kLocalAddress = "{D9EE00DE-C1EF-4617-BFE3-FFD8F5A08957}";
const std::string kProtocol = "{3971EF2B-623E-4F9A-8CB1-6E79B806B9A7}";
const std::string kRemotePort = "{C35A604D-D22B-4E1A-91B4-68F674EE674B}";
const std::string kLocalPort = "{0C1BA1AF-5765-453F-AF22-A8F791AC775B}";
const std::string kZeroGuid = "{00000000-0000-0000-0000-000000000000}";
const std::string kUniversal = "{EEBECC03-CED4-4380-819A-2734397B2B74}";  // FWPM_SUBLAYER_UNIVERSAL

constexpr uint32_t kEmpty = 0, kUint8 = 1, kUint16 = 2, kUint32 = 3, kUint64 = 4, kBytes16 = 11, kV4Mask = 0x100,
                   kV6Mask = 0x101;
constexpr uint32_t kBlock = 0x1001, kPermit = 0x1002;
// The three share the value 1 but belong to different flag words: a session's, a transaction's and
// an object's.
constexpr uint32_t kSessionDynamic = 0x1, kTxnReadOnly = 0x1, kPersistent = 0x1;

struct Cond {
  std::string field;
  uint32_t match = 0, type = 0;
  std::string value;
};

// effective is the weight that orders the rules, while weightType and weightValue keep it as the
// client gave it, for the enumeration. desc, actionKey and raw are likewise kept only to be handed
// back.
struct Filter {
  uint64_t id = 0, effective = 0, owner = 0;  // owner: the dynamic session that made it, else 0
  std::string key, name, desc, layer, sublayer, weightValue, actionKey, raw;
  uint32_t flags = 0, weightType = 0, action = 0;
  std::vector<Cond> conds;
  std::string rule;  // the nft rule it became
};

struct SubLayer {
  std::string key, name;
  uint32_t weight = 0;
  uint64_t owner = 0;
};

// A complete snapshot. Filters name their sublayer by key and hold no pointers, so a copy can be
// changed or thrown away without touching the set it came from.
struct Set {
  std::map<uint64_t, Filter> filters;
  std::map<std::string, SubLayer> sublayers;
};

// Text that does not start with a number gives 0, so callers for whom that matters test isNum
// first. A value too large for 64 bits becomes the largest one.
uint64_t num(const std::string& s) { return std::strtoull(s.c_str(), nullptr, 10); }

// "{XXXXXXXX-XXXX-XXXX-XXXX-XXXXXXXXXXXX}" in upper case, as the library sends a GUID: anything
// else never reaches a chain name or the log as a key.
bool isGuid(const std::string& s) {
  if (s.size() != 38 || s.front() != '{' || s.back() != '}') return false;
  for (size_t i = 1; i < 37; ++i) {
    bool dash = i == 9 || i == 14 || i == 19 || i == 24;
    if (dash ? s[i] != '-' : !((s[i] >= '0' && s[i] <= '9') || (s[i] >= 'A' && s[i] <= 'F'))) return false;
  }
  return true;
}
// 20 digits is the length of the largest 64-bit number. The test looks at the length, not the
// size, so a 20-digit value can still exceed it and is then capped by num.
bool isNum(const std::string& s) { return !s.empty() && s.size() <= 20 && s.find_first_not_of("0123456789") == std::string::npos; }

std::string hex32(uint32_t code) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", code);
  return b;
}

// A random GUID in the form isGuid accepts. The masks fix the version digit to 4 and the variant
// digit to 8, 9, A or B. The generator is static and has no lock of its own; it relies on the
// callers holding Relay::mu.
std::string newGuid() {
  static std::mt19937_64 rng{std::random_device{}()};
  uint64_t a = rng(), b = rng();
  char s[40];
  std::snprintf(s, sizeof s, "{%08X-%04X-%04X-%04X-%012llX}", uint32_t(a >> 32), uint32_t(a >> 16) & 0xFFFF,
                (uint32_t(a) & 0x0FFF) | 0x4000, (uint32_t(b >> 48) & 0x3FFF) | 0x8000,
                static_cast<unsigned long long>(b & 0xFFFFFFFFFFFFull));
  return s;
}

// Takes the address in host byte order: 3232235521 is 0xC0A80001 and gives 192.168.0.1.
std::string v4Text(uint32_t v) {
  in_addr a{htonl(v)};
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

bool v6Bytes(const std::string& hex, unsigned char out[16]) {
  if (hex.size() != 32) return false;
  for (int i = 0; i < 16; ++i) {
    unsigned v;
    if (std::sscanf(hex.c_str() + 2 * i, "%2x", &v) != 1) return false;
    out[i] = static_cast<unsigned char>(v);
  }
  return true;
}

std::string v6Text(const unsigned char b[16]) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, b, buf, sizeof buf);
  return buf;
}

// Code 0 means accepted, so returning {} is success.
struct Refusal {
  uint32_t code = 0;
  std::string why;
};

// One condition value as an nft element, checked as WFP checks it.
Refusal element(const Cond& c, bool v6, std::string& out) {
  // The field and the layer's address family decide which value types fit. The value is parsed
  // into a number or an address and printed anew, so the client's own text does not reach the nft
  // script.
  bool addr = c.field == kRemoteAddress || c.field == kLocalAddress;
  bool port = c.field == kRemotePort || c.field == kLocalPort;
  if (addr && !v6) {
    if (c.type == kUint32) {
      out = v4Text(uint32_t(num(c.value)));
      return {};
    }
    if (c.type != kV4Mask) return {E_TYPE_MISMATCH, "an IPv4 address takes FWP_UINT32 or FWP_V4_ADDR_MASK"};
    size_t slash = c.value.find('/');
    uint32_t a = uint32_t(num(c.value.substr(0, slash))), m = uint32_t(num(c.value.substr(slash + 1)));
    int len = 0;
    while (len < 32 && (m & (0x80000000u >> len))) ++len;
    if (m != (len == 0 ? 0 : 0xFFFFFFFFu << (32 - len))) return {E_INVALID_NET_MASK, "mask " + v4Text(m)};
    out = v4Text(a & m) + "/" + std::to_string(len);
    return {};
  }
  if (addr && v6) {
    unsigned char b[16];
    size_t slash = c.value.find('/');
    if (c.type == kBytes16) {
      if (!v6Bytes(c.value, b)) return {E_INVALID_PARAMETER, "address bytes"};
      out = v6Text(b);
      return {};
    }
    if (c.type != kV6Mask) return {E_TYPE_MISMATCH, "an IPv6 address takes FWP_BYTE_ARRAY16_TYPE or FWP_V6_ADDR_MASK"};
    if (!v6Bytes(c.value.substr(0, slash), b)) return {E_INVALID_PARAMETER, "address bytes"};
    uint64_t len = num(c.value.substr(slash + 1));
    if (len > 128) return {E_INVALID_NET_MASK, "prefix length " + std::to_string(len)};
    for (int i = 0; i < 16; ++i) {
      // The number of prefix bits that fall into byte i. For a length of 20, bytes 0 and 1 keep 8
      // bits, byte 2 keeps 4 (mask F0) and the later ones keep none.
      int keep = std::clamp(int(len) - 8 * i, 0, 8);
      b[i] &= static_cast<unsigned char>(keep == 0 ? 0 : 0xFF << (8 - keep));
    }
    out = v6Text(b) + "/" + std::to_string(len);
    return {};
  }
  if (c.field == kProtocol) {
    if (c.type != kUint8) return {E_TYPE_MISMATCH, "the protocol takes FWP_UINT8"};
    out = std::to_string(num(c.value));
    return {};
  }
  if (port) {
    if (c.type != kUint16) return {E_TYPE_MISMATCH, "a port takes FWP_UINT16"};
    out = std::to_string(num(c.value));
    return {};
  }
  return {E_INVALID_PARAMETER, "cannot translate the condition " + c.field};
}

// The nft rule of a filter: conditions on different fields all hold; several on one field are
// alternatives (WFP's OR within a field).
Refusal translate(Filter& f) {
  bool v6 = f.layer == kLayerV6;
  std::map<std::string, std::vector<std::string>> byField;
  for (auto& c : f.conds) {
    // Only match type 0 has a translation. addFilter has already refused numbers above 10 with a
    // code of their own, so 1 to 10 end here.
    if (c.match != 0) return {E_INVALID_PARAMETER, "cannot translate match type " + std::to_string(c.match)};
    std::string e;
    Refusal r = element(c, v6, e);
    if (r.code) return r;
    byField[c.field].push_back(e);
  }
  // One value stands bare, several become an anonymous nft set: 80 and 443 give { 80, 443 }.
  auto set = [](const std::vector<std::string>& v) {
    if (v.size() == 1) return v[0];
    std::string s = "{ ";
    for (size_t i = 0; i < v.size(); ++i) s += (i ? ", " : "") + v[i];
    return s + " }";
  };
  // An inet table sees both families, so the rule has to name its own. A filter without conditions
  // then matches the whole of that family and nothing of the other. As an example, a block of
  // protocol 6 to port 443 reads: meta nfproto ipv4 meta l4proto 6 meta l4proto { tcp, udp, sctp,
  // dccp } th dport 443 counter drop, and then the comment.
  std::string rule = v6 ? "meta nfproto ipv6" : "meta nfproto ipv4";
  const char* fam = v6 ? "ip6" : "ip";
  if (byField.count(kProtocol)) rule += " meta l4proto " + set(byField[kProtocol]);
  if (byField.count(kRemoteAddress)) rule += std::string(" ") + fam + " daddr " + set(byField[kRemoteAddress]);
  if (byField.count(kLocalAddress)) rule += std::string(" ") + fam + " saddr " + set(byField[kLocalAddress]);
  // Ports exist for the transports that have them; WFP's port fields mean other things for ICMP.
  if (byField.count(kRemotePort) || byField.count(kLocalPort)) rule += " meta l4proto { tcp, udp, sctp, dccp }";
  if (byField.count(kRemotePort)) rule += " th dport " + set(byField[kRemotePort]);
  if (byField.count(kLocalPort)) rule += " th sport " + set(byField[kLocalPort]);
  rule += " counter";
  // A permit has to be return, not accept: accept would end the whole output chain, and the
  // sublayers after this one would not get their say.
  rule += f.action == kBlock ? " drop" : " return";
  // weightValue goes between quotes as the client sent it, which works because addFilter has let
  // only digits through.
  rule += " comment \"filter " + std::to_string(f.id) + " weight " + f.weightValue + "\"";
  f.rule = rule;
  return {};
}

// Braces and dashes fall away, as nft names cannot hold them. The universal sublayer becomes
// sublayer_eebecc03ced44380819a2734397b2b74. The GUID's groups have fixed lengths, so different
// keys keep different names.
std::string chainOf(const std::string& sublayerKey) {
  std::string s = "sublayer_";
  for (char c : sublayerKey)
    if (std::isxdigit(static_cast<unsigned char>(c))) s += char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// The same set has to give the same text, because apply compares it with the script applied last;
// hence the fixed order among equals in both sorts.
std::string tableScript(const Set& s) {
  // Deleting a table that is not there is an error, and adding one that exists is not. The add
  // makes the delete work in both cases.
  std::string out = "add table inet kvlwfp\ndelete table inet kvlwfp\n";
  // Without filters the script only removes the table, so no hook is left in the output path.
  // Sublayers that hold no filter do not show in the table either.
  if (s.filters.empty()) return out;
  std::map<std::string, std::vector<const Filter*>> bySub;
  for (auto& [id, f] : s.filters) bySub[f.sublayer].push_back(&f);
  std::vector<std::pair<uint32_t, std::string>> order;
  for (auto& [key, list] : bySub) {
    auto it = s.sublayers.find(key);
    // The universal sublayer has no entry in the map, so it is ranked here with weight 0.
    order.push_back({it == s.sublayers.end() ? 0 : it->second.weight, key});
  }
  std::sort(order.begin(), order.end(), [](auto& a, auto& b) { return a.first > b.first || (a.first == b.first && a.second < b.second); });
  out += "table inet kvlwfp {\n  chain output {\n    type filter hook output priority filter; policy accept;\n";
  for (auto& [w, key] : order) out += "    jump " + chainOf(key) + "\n";
  out += "  }\n";
  for (auto& [w, key] : order) {
    auto list = bySub[key];
    // Highest weight first; between equal weights the older filter, with the lower id, comes
    // first.
    std::stable_sort(list.begin(), list.end(), [](const Filter* a, const Filter* b) {
      return a->effective > b->effective || (a->effective == b->effective && a->id < b->id);
    });
    out += "  chain " + chainOf(key) + " {\n";
    for (auto* f : list) out += "    " + f->rule + "\n";
    out += "  }\n";
  }
  out += "}\n";
  return out;
}

}  // namespace

// Session ids start at 1, which leaves 0 free to mean that no write transaction is open, and that
// an object belongs to no dynamic session.
struct FwpState {
  Set committed;
  uint64_t nextId = 1, nextSession = 1;
  uint64_t txnOwner = 0;  // the session whose write transaction is open
  std::string applied;    // the script last applied
};

// staged counts only while inTxn is true. It is then the session's own view: the committed set as
// it was at txn-begin, with the session's changes on top.
struct FwpSession {
  uint64_t id = 0;
  std::string name;
  bool dynamic = false, inTxn = false, readOnly = false;
  uint32_t waitMs = 0;
  Set staged;
};

namespace {

// Applies SET as the table; false (and the nft text logged) when nft refuses it.
bool apply(Relay& r, const Set& set) {
  std::string script = tableScript(set);
  // Some changes leave the rules as they are, such as adding a sublayer without filters, and then
  // nft is not run.
  if (script == r.fwp->applied) return true;
  Ran ran = run({"nft", "-f", "-"}, script);
  if (ran.status != 0) {
    r.log("fwp.log", "  nft refused the table (" + ran.output + "):\n" + script);
    return false;
  }
  // Set only after success. After a refusal nft still has the previous table, and applied has to
  // go on describing that one.
  r.fwp->applied = script;
  r.log("fwp.log", "  nft: table kvlwfp now holds " + std::to_string(set.filters.size()) + " rules");
  return true;
}

// DIR/fwp.state: what the engine holds once a change is committed, sublayers and filters.
void saveState(Relay& r, const Set& set) {
  std::string text = "sublayers " + std::to_string(set.sublayers.size()) + " filters " + std::to_string(set.filters.size()) + "\n";
  for (auto& [key, sl] : set.sublayers)
    text += "sublayer " + key + " weight=" + std::to_string(sl.weight) + " name=" + sl.name + "\n";
  for (auto& [id, f] : set.filters)
    text += "filter " + std::to_string(id) + " sublayer=" + f.sublayer + " " + f.rule + "\n";
  // Written beside the file and renamed over it, so a reader sees either the old state or the
  // whole new one.
  std::string path = r.dir + "/fwp.state";
  {
    std::ofstream out(path + ".tmp", std::ios::binary | std::ios::trunc);
    out << text;
  }
  std::rename((path + ".tmp").c_str(), path.c_str());
}

// To be called only after apply has accepted the set; otherwise fwp.state would list rules that
// nft does not have.
void setCommitted(Relay& r, Set next) {
  r.fwp->committed = std::move(next);
  saveState(r, r.fwp->committed);
}

Message refuse(Relay& r, uint32_t code, const std::string& why) {
  r.log("fwp.log", "  refused " + hex32(code) + ": " + why);
  return err(code, why);
}

// Inside a transaction a session reads its own staged changes, while the others go on seeing the
// committed set.
Set& current(Relay& r, FwpSession& s) { return s.inTxn ? s.staged : r.fwp->committed; }

// A change outside a transaction is a transaction of its own: applied at once, or not at all.
Message commitChange(Relay& r, FwpSession& s, Set next, Message reply) {
  // nft does not see the set until txn-commit, so an ok here says only that the checks of this
  // file passed.
  if (s.inTxn) {
    s.staged = std::move(next);
    r.log("fwp.log", "  staged in the transaction");
    return reply;
  }
  if (!apply(r, next)) return refuse(r, E_INVALID_PARAMETER, "nft refused the table");
  setCommitted(r, std::move(next));
  return reply;
}

Message addSubLayer(Relay& r, FwpSession& s, const Message& q) {
  // {verb, key, name, flags, provider, weight, sd}
  if (q.size() != 7) return refuse(r, E_INVALID_PARAMETER, "sublayer-add: fields");
  if (!isGuid(q[1]) || !isNum(q[3]) || !isNum(q[5])) return refuse(r, E_INVALID_PARAMETER, "sublayer-add: fields");
  std::string key = q[1] == kZeroGuid ? newGuid() : q[1];
  r.log("fwp.log", "session " + std::to_string(s.id) + " sublayer-add " + key + " name=" + q[2] + " weight=" + q[5]);
  // A name of the single byte 1 is taken as no name given. An empty name is something else and
  // passes.
  if (q[2] == "\x01") return refuse(r, E_NULL_DISPLAY_NAME, "no name");
  if (!q[4].empty()) return refuse(r, E_PROVIDER_NOT_FOUND, "the lab has no providers");
  if (num(q[3]) & ~uint64_t(kPersistent)) return refuse(r, E_INVALID_PARAMETER, "cannot translate flags " + q[3]);
  Set next = current(r, s);
  // The built-in sublayer is not in the map, so it needs a test of its own.
  if (next.sublayers.count(key) || key == kUniversal) return refuse(r, E_ALREADY_EXISTS, "the sublayer exists");
  // Owner 0 marks an object that outlives its session; fwpClose removes by this number.
  next.sublayers[key] = {key, q[2], uint32_t(num(q[5])), s.dynamic ? s.id : 0};
  if (!q[6].empty()) r.log("fwp.log", "  (its security descriptor is not kept: the lab has no access checks)");
  r.log("fwp.log", "  = ok");
  return commitChange(r, s, std::move(next), ok());
}

Message addFilter(Relay& r, FwpSession& s, const Message& q) {
  // {verb, sd, key, name, desc, flags, provider, layer, sublayer, wtype, wval, atype, akey, raw, n, conds...}
  if (q.size() < 15 || !isNum(q[14]) || q.size() != 15 + 4 * num(q[14])) return refuse(r, E_INVALID_PARAMETER, "filter-add: fields");
  if (!isGuid(q[2]) || !isGuid(q[7]) || !isGuid(q[8]) || !isGuid(q[12]) || !isNum(q[5]) || !isNum(q[9]) || !isNum(q[11]))
    return refuse(r, E_INVALID_PARAMETER, "filter-add: fields");
  for (size_t i = 15; i + 3 < q.size(); i += 4)
    if (!isGuid(q[i]) || !isNum(q[i + 1]) || !isNum(q[i + 2])) return refuse(r, E_INVALID_PARAMETER, "filter-add: condition fields");
  Filter f;
  f.key = q[2];
  f.name = q[3];
  f.desc = q[4];
  f.flags = uint32_t(num(q[5]));
  f.layer = q[7];
  f.sublayer = q[8] == kZeroGuid ? kUniversal : q[8];
  f.weightType = uint32_t(num(q[9]));
  f.weightValue = q[10];
  f.action = uint32_t(num(q[11]));
  f.actionKey = q[12];
  f.raw = q[13];
  for (size_t i = 15; i + 3 < q.size(); i += 4) f.conds.push_back({q[i], uint32_t(num(q[i + 1])), uint32_t(num(q[i + 2])), q[i + 3]});
  std::string shown = "session " + std::to_string(s.id) + " filter-add layer=" +
                      (f.layer == kLayerV4 ? "v4" : f.layer == kLayerV6 ? "v6" : f.layer) + " sublayer=" + f.sublayer +
                      " weight=" + f.weightValue + " action=" + (f.action == kBlock ? "block" : f.action == kPermit ? "permit" : hex32(f.action));
  for (auto& c : f.conds) shown += " [" + c.field + " " + std::to_string(c.type) + " " + c.value + "]";
  // Logged before the checks that follow, so that a refusal in the log stands right under the
  // request it answers.
  r.log("fwp.log", shown);

  if (f.name == "\x01") return refuse(r, E_NULL_DISPLAY_NAME, "no name");
  if (!q[6].empty()) return refuse(r, E_PROVIDER_NOT_FOUND, "the lab has no providers");
  if (f.flags & ~kPersistent) return refuse(r, E_INVALID_PARAMETER, "cannot translate flags " + q[5]);
  if (f.layer != kLayerV4 && f.layer != kLayerV6)
    return refuse(r, E_INVALID_PARAMETER, "cannot translate the layer " + f.layer + ": the lab carries the outbound transport layers");
  if (f.action == 0x5003 || f.action == 0x6004 || f.action == 0x4005) return refuse(r, E_CALLOUT_NOT_FOUND, "no callouts");
  if (f.action != kBlock && f.action != kPermit) return refuse(r, E_INVALID_ACTION_TYPE, "action " + hex32(f.action));
  if (f.weightType != kEmpty && !isNum(f.weightValue)) return refuse(r, E_INVALID_WEIGHT, "weight " + f.weightValue);
  if (f.weightType == kUint8) {
    if (num(f.weightValue) > 15) return refuse(r, E_INVALID_WEIGHT, "weight " + f.weightValue);
    // Brings both weight types onto one 64-bit scale by putting the 4-bit weight into the top
    // bits. Weight 1 becomes 1152921504606846976 and 15 becomes 0xF000000000000000, so a 64-bit
    // weight of 1000 ranks below an 8-bit weight of 1.
    f.effective = num(f.weightValue) << 60;
  } else if (f.weightType == kUint64) {
    f.effective = num(f.weightValue);
  } else if (f.weightType == kEmpty) {
    return refuse(r, E_INVALID_PARAMETER, "cannot translate an automatic weight");
  } else {
    return refuse(r, E_INVALID_WEIGHT, "weight type " + std::to_string(f.weightType));
  }
  for (auto& c : f.conds) {
    if (c.type == 0 || c.value == "?") return refuse(r, E_INVALID_PARAMETER, "cannot translate the value type " + std::to_string(c.type));
    bool known = c.field == kRemoteAddress || c.field == kLocalAddress || c.field == kProtocol || c.field == kRemotePort ||
                 c.field == kLocalPort;
    if (!known) return refuse(r, E_INVALID_PARAMETER, "cannot translate the condition field " + c.field);
    if (c.match > 10) return refuse(r, E_MATCH_TYPE_MISMATCH, "match type " + std::to_string(c.match));
  }
  Set next = current(r, s);
  // Looked up in the copy, so a sublayer added earlier in the same transaction counts as present.
  if (f.sublayer != kUniversal && !next.sublayers.count(f.sublayer)) return refuse(r, E_SUBLAYER_NOT_FOUND, "no sublayer " + f.sublayer);
  if (f.key == kZeroGuid) f.key = newGuid();
  for (auto& [id, other] : next.filters)
    if (other.key == f.key) return refuse(r, E_ALREADY_EXISTS, "a filter with the key " + f.key);
  // translate writes the id into the rule's comment, so it is needed beforehand. The counter moves
  // on only after the translation succeeds; if nft refuses the table later, the id is skipped and
  // not given out again.
  f.id = r.fwp->nextId;
  Refusal tr = translate(f);
  if (tr.code) return refuse(r, tr.code, tr.why);
  ++r.fwp->nextId;
  f.owner = s.dynamic ? s.id : 0;
  if (!q[1].empty()) r.log("fwp.log", "  (its security descriptor is not kept: the lab has no access checks)");
  r.log("fwp.log", "  = id " + std::to_string(f.id) + ": " + f.rule);
  // Kept apart because f is moved from on the next line and the reply still needs the id.
  uint64_t id = f.id;
  next.filters[id] = std::move(f);
  return commitChange(r, s, std::move(next), ok({std::to_string(id)}));
}

// The engine's rule for deletes from a dynamic session: only what that session added itself.
Refusal deletable(const FwpSession& s, uint64_t owner) {
  // A session that is not dynamic may delete what another session made, dynamic or not.
  if (!s.dynamic) return {};
  if (owner == 0) return {E_DYNAMIC_SESSION, "an object not added in a dynamic session, deleted from one"};
  if (owner != s.id) return {E_WRONG_SESSION, "an object of another dynamic session"};
  return {};
}

// FwpmSubLayerDeleteByKey0: a sublayer that filters still reference stays (FWP_E_IN_USE), as
// the engine keeps any object other objects refer to; the built-in one cannot go at all.
Message deleteSubLayer(Relay& r, FwpSession& s, const Message& q) {
  if (q.size() != 2 || !isGuid(q[1])) return refuse(r, E_INVALID_PARAMETER, "sublayer-del: key");
  r.log("fwp.log", "session " + std::to_string(s.id) + " sublayer-del " + q[1]);
  if (q[1] == kUniversal) return refuse(r, E_BUILTIN_OBJECT, "the universal sublayer is built in");
  Set next = current(r, s);
  auto it = next.sublayers.find(q[1]);
  if (it == next.sublayers.end()) return refuse(r, E_SUBLAYER_NOT_FOUND, "no sublayer " + q[1]);
  if (Refusal d = deletable(s, it->second.owner); d.code) return refuse(r, d.code, d.why);
  // Filters refer to the sublayer by key alone, so nothing but this count keeps a delete from
  // leaving them without their sublayer.
  size_t users = 0;
  for (auto& [id, f] : next.filters)
    if (f.sublayer == q[1]) ++users;
  if (users) return refuse(r, E_IN_USE, std::to_string(users) + " filters are in the sublayer");
  next.sublayers.erase(it);
  r.log("fwp.log", "  = ok");
  return commitChange(r, s, std::move(next), ok());
}

Message deleteFilter(Relay& r, FwpSession& s, const Message& q) {
  if (q.size() != 2 || !isNum(q[1])) return refuse(r, E_INVALID_PARAMETER, "filter-del: id");
  r.log("fwp.log", "session " + std::to_string(s.id) + " filter-del " + q[1]);
  Set next = current(r, s);
  // The iterator belongs to the copy, so a refusal simply drops the copy and the current set stays
  // as it was.
  auto it = next.filters.find(num(q[1]));
  if (it == next.filters.end()) return refuse(r, E_FILTER_NOT_FOUND, "no filter " + q[1]);
  if (Refusal d = deletable(s, it->second.owner); d.code) return refuse(r, d.code, d.why);
  next.filters.erase(it);
  r.log("fwp.log", "  = ok");
  return commitChange(r, s, std::move(next), ok());
}

// 15 strings and 4 more per condition, in an order the client has to know. The empty one after the
// flags is the provider, which addFilter does not accept.
Message entry(const Filter& f) {
  Message e{std::to_string(f.id), std::to_string(f.effective), f.key, f.name, f.desc, std::to_string(f.flags), "",
            f.layer, f.sublayer == kUniversal ? kZeroGuid : f.sublayer, std::to_string(f.weightType), f.weightValue,
            std::to_string(f.action), f.actionKey, f.raw, std::to_string(f.conds.size())};
  for (auto& c : f.conds) {
    e.push_back(c.field);
    e.push_back(std::to_string(c.match));
    e.push_back(std::to_string(c.type));
    e.push_back(c.value);
  }
  return e;
}

Message enumerate(Relay& r, FwpSession& s, const Message& q) {
  // {verb} for every filter, or {verb, provider, layer, enumType, flags, pct, nconds, actionMask, callout}
  std::string layer;
  // The short form of the request keeps these defaults: no layer test, and a mask that any
  // accepted action passes.
  uint64_t mask = 0xFFFFFFFF;
  bool none = false;
  if (q.size() == 9) {
    r.log("fwp.log", "session " + std::to_string(s.id) + " filter-enum layer=" + q[2]);
    if (num(q[3]) > 1) return refuse(r, E_INVALID_ENUMERATOR, "enumeration type " + q[3]);
    if (num(q[4]) != 0) return refuse(r, E_INVALID_PARAMETER, "cannot translate enumeration flags " + q[4]);
    if (!q[5].empty()) return refuse(r, E_INVALID_PARAMETER, "cannot translate a provider context template");
    if (num(q[6]) != 0) return refuse(r, E_INVALID_PARAMETER, "cannot translate enumeration conditions");
    layer = q[2];
    mask = num(q[7]);
    none = !q[1].empty() || !q[8].empty();  // no filter of the lab has a provider or a callout
  } else if (q.size() != 1) {
    return refuse(r, E_INVALID_PARAMETER, "filter-enum: fields");
  } else {
    r.log("fwp.log", "session " + std::to_string(s.id) + " filter-enum (all)");
  }
  // The second string holds the place of the count, which is known only after the loop.
  Message reply{"ok", "0"};
  size_t n = 0;
  if (!none) {
    for (auto& [id, f] : current(r, s).filters) {
      if (!layer.empty() && f.layer != layer) continue;
      // Block is 0x1001 and permit 0x1002, so a mask of 1 selects the blocks, 2 the permits and
      // 0x1000 both.
      if (!(f.action & mask)) continue;
      Message e = entry(f);
      // Entries differ in length, so each is preceded by its number of strings: 23 for a filter
      // with 2 conditions. The reader needs it to find the next one.
      reply.push_back(std::to_string(e.size()));
      reply.insert(reply.end(), e.begin(), e.end());
      ++n;
    }
  }
  reply[1] = std::to_string(n);
  r.log("fwp.log", "  = " + std::to_string(n) + " filters");
  return reply;
}

// True for what has to wait while another session's write transaction is open. Changes inside a
// transaction are left out: a writing one already has the turn, and a read-only one has them
// refused. A read-only txn-begin does not wait either.
bool writes(const Message& q, FwpSession& s) {
  const std::string& v = q[0];
  if (v == "txn-begin") return !(q.size() > 1 && (num(q[1]) & kTxnReadOnly));
  return !s.inTxn && (v == "filter-add" || v == "filter-del" || v == "sublayer-add" || v == "sublayer-del");
}

}  // namespace

// Starts from nothing: the file left by an earlier run is overwritten with the empty set. It takes
// no lock, so it has to run before other threads use the relay.
void fwpInit(Relay& r) {
  r.fwp = std::make_shared<FwpState>();
  saveState(r, r.fwp->committed);
  // A table left by a relay that did not end cleanly goes first.
  run({"nft", "-f", "-"}, "add table inet kvlwfp\ndelete table inet kvlwfp\n");
}

// Goes straight to nft and leaves FwpState and fwp.state as they are, so the file still shows the
// last committed set after the relay has ended.
void fwpShutdown(Relay& r) {
  Ran ran = run({"nft", "-f", "-"}, "add table inet kvlwfp\ndelete table inet kvlwfp\n");
  r.log("fwp.log", "relay ends: table kvlwfp removed -> " + std::to_string(ran.status));
}

// Fields the request leaves out count as 0 or empty. On refusal the result is null and reply holds
// the error, and the session number is used up all the same.
std::shared_ptr<FwpSession> fwpOpen(Relay& r, const Message& req, Message& reply) {
  auto s = std::make_shared<FwpSession>();
  s->id = r.fwp->nextSession++;
  uint64_t flags = req.size() > 1 ? num(req[1]) : 0;
  s->name = req.size() > 2 ? req[2] : "";
  s->waitMs = req.size() > 3 ? uint32_t(num(req[3])) : 0;
  s->dynamic = flags & kSessionDynamic;
  r.log("fwp.log", "session " + std::to_string(s->id) + " open name=" + s->name + " flags=" + std::to_string(flags));
  if (flags & ~uint64_t(kSessionDynamic)) {
    reply = refuse(r, E_INVALID_PARAMETER, "cannot translate session flags " + std::to_string(flags));
    return nullptr;
  }
  reply = ok();
  return s;
}

// LOCK must hold Relay::mu. A write that has to wait gives it up through the condition variable,
// so that the session whose transaction is open can go on and finish it.
Message fwpRequest(Relay& r, FwpSession& s, const Message& q, std::unique_lock<std::mutex>& lock) {
  if (q.empty()) return err(E_INVALID_PARAMETER, "empty");
  auto& st = *r.fwp;
  // A write waits while another session's write transaction is open, as the engine makes it wait.
  if (writes(q, s) && st.txnOwner && st.txnOwner != s.id) {
    // 0 and 0xFFFFFFFF stand for no limit of the client's own and become 60 seconds, so a
    // transaction left open cannot block a waiter for good.
    auto wait = std::chrono::milliseconds(s.waitMs == 0 || s.waitMs == 0xFFFFFFFF ? 60000 : s.waitMs);
    if (!r.changed.wait_for(lock, wait, [&] { return st.txnOwner == 0; }))
      return refuse(r, E_TIMEOUT, "session " + std::to_string(s.id) + " waited for another's transaction");
  }
  const std::string& v = q[0];
  if (v == "txn-begin") {
    r.log("fwp.log", "session " + std::to_string(s.id) + " txn-begin");
    if (s.inTxn) return refuse(r, E_TXN_IN_PROGRESS, "a transaction is open");
    s.inTxn = true;
    s.readOnly = q.size() > 1 && (num(q[1]) & kTxnReadOnly);
    // A copy taken at this moment: changes others commit later do not show in a read-only
    // transaction. A writing one becomes txnOwner, which makes the others' writes wait, so the
    // copy can replace the committed set as a whole.
    s.staged = st.committed;
    if (!s.readOnly) st.txnOwner = s.id;
    return ok();
  }
  if (v == "txn-commit" || v == "txn-abort") {
    r.log("fwp.log", "session " + std::to_string(s.id) + " " + v);
    if (!s.inTxn) return refuse(r, E_NO_TXN, "no transaction");
    // Committing a read-only transaction takes the same path as an abort, since it has nothing to
    // apply.
    bool commit = v == "txn-commit" && !s.readOnly;
    // The transaction ends here, before nft is asked, so after a refused commit the session has
    // none open and has to begin again. Waiters are notified early too, but they cannot run until
    // the lock is released, by which time the outcome is settled.
    s.inTxn = false;
    if (st.txnOwner == s.id) st.txnOwner = 0;
    r.changed.notify_all();
    Set staged = std::move(s.staged);
    s.staged = {};
    if (!commit) {
      r.log("fwp.log", "  = the transaction's changes are dropped");
      return ok();
    }
    // On failure the committed set and its file have not been touched.
    if (!apply(r, staged)) return refuse(r, E_TXN_ABORTED, "nft refused the table: nothing of the transaction applied");
    setCommitted(r, std::move(staged));
    r.log("fwp.log", "  = committed");
    return ok();
  }
  if (s.inTxn && s.readOnly && (v == "filter-add" || v == "filter-del" || v == "sublayer-add" || v == "sublayer-del"))
    return refuse(r, E_INCOMPATIBLE_TXN, "a change in a read-only transaction");
  if (v == "sublayer-add") return addSubLayer(r, s, q);
  if (v == "filter-add") return addFilter(r, s, q);
  if (v == "filter-del") return deleteFilter(r, s, q);
  if (v == "sublayer-del") return deleteSubLayer(r, s, q);
  if (v == "filter-enum") return enumerate(r, s, q);
  return refuse(r, E_INVALID_PARAMETER, "unknown request " + v);
}

// Runs for a polite close and for a lost connection alike. The turn is given back first, or the
// sessions waiting to write would sit out their whole time limit.
void fwpClose(Relay& r, FwpSession& s) {
  auto& st = *r.fwp;
  r.log("fwp.log", "session " + std::to_string(s.id) + " close" + (s.inTxn ? " (its open transaction is dropped)" : ""));
  if (st.txnOwner == s.id) st.txnOwner = 0;
  s.inTxn = false;
  r.changed.notify_all();
  // The staged set is simply left behind. Objects of a session that is not dynamic have owner 0
  // and stay.
  if (!s.dynamic) return;
  // A dynamic session's objects go with it.
  Set next = st.committed;
  // Filters and sublayers go in one change, so nft replaces the table at most once.
  std::erase_if(next.filters, [&](auto& kv) { return kv.second.owner == s.id; });
  std::erase_if(next.sublayers, [&](auto& kv) { return kv.second.owner == s.id; });
  if (apply(r, next)) setCommitted(r, std::move(next));
}

}  // namespace kvl
