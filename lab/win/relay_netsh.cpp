// netsh as the lab carries it out: the commands that set an adapter's address, MTU, routes and
// metric are done with ip(8) on the Linux interface of that name; the firewall rules are kept as
// records (the lab has no Windows firewall), shown and deleted as netsh does; the DNS server listing is read off the namespace's
// resolv.conf in netsh's own layout. Anything else fails as an unknown command.
#include <arpa/inet.h>
#include <net/if.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include "relay.h"

namespace kvl {

namespace {

// Takes a netsh command, already split or as script text, through one path: netshCommand and
// netshScript hand word lists to one(), which logs them and calls dispatch(), and the handler
// chosen there returns an Outcome. Handlers parse the words after the first four with parseTags(),
// check them, and then change the adapter through ip() or touch the records in Relay. Routes and
// interface metrics are remembered in Relay because later commands need them: a metric change
// re-issues the recorded routes, and a route delete looks up the metric it was added with. The
// status and texts go to the caller, the verdict to the log only.
struct Outcome {
  int status = 0;
  std::string out, err;
  std::string verdict;  // for the log: "ok", "recorded ...", "failed: ...", "unknown: ..."
};

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// a plain char holding a non-ASCII byte can have.
std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// netsh takes any unambiguous beginning of a context, command or tag; a whole word always wins.
std::string pick(const std::string& word, const std::vector<std::string>& options) {
  // Only the word is lowered, so the options must be written in lower case.
  std::string w = lower(word);
  if (w.empty()) return "";
  std::string found;
  for (auto& o : options) {
    if (o == w) return o;
    if (o.compare(0, w.size(), w) == 0) {
      // A second option with the same beginning makes the word ambiguous and ends the scan at
      // once. An option that is itself the beginning of several others therefore has to stand
      // before them in the list, as "ip" stands before "ipv4" and "ipv6"; "ipv" fits two and gives
      // "".
      if (!found.empty()) return "";
      found = o;
    }
  }
  return found;
}

// Echoes the whole command back with status 1. Handlers also use it when parseTags() refuses a
// word, so a bad tag reads the same as a bad command.
Outcome unknown(const std::vector<std::string>& words) {
  Outcome o;
  o.status = 1;
  o.err = "The following command was not found: " + joinArgs(words) + ".\r\n";
  o.verdict = "unknown";
  return o;
}

// TEXT is netsh's wording; DETAIL is the lab's own reason, put on a separate line in the error
// text and in brackets in the verdict, so the two can be told apart.
Outcome failed(const std::string& text, const std::string& detail = "") {
  Outcome o;
  o.status = 1;
  o.err = text + "\r\n";
  if (!detail.empty()) o.err += "(lab: " + detail + ")\r\n";
  o.verdict = "failed: " + text + (detail.empty() ? "" : " (" + detail + ")");
  return o;
}

// Leaves status at 0. Callers pass their own text where the answer is more than "Ok.", or "" where
// nothing is to be printed.
Outcome done(const std::string& out = "Ok.\r\n\r\n") {
  Outcome o;
  o.out = out;
  o.verdict = "ok";
  return o;
}

using Tags = std::map<std::string, std::string>;

// WORDS from FROM on: "tag=value" or, where POSITIONAL, a bare value for the next tag in order.
bool parseTags(const std::vector<std::string>& words, size_t from, const std::vector<std::string>& tags,
               bool positional, Tags& out, std::string& bad) {
  size_t next = 0;
  for (size_t i = from; i < words.size(); ++i) {
    const std::string& w = words[i];
    size_t eq = w.find('=');
    std::string tag, value;
    if (eq != std::string::npos) {
      // Tags may be shortened as long as they stay unambiguous in this command's list: for a route
      // "p" means prefix on delete, but on add it also fits publish and preferredlifetime and is
      // refused.
      tag = pick(w.substr(0, eq), tags);
      value = w.substr(eq + 1);
    }
    if (tag.empty()) {
      // A word with "=" whose tag is not known is never taken as a bare value; it fails the
      // command, as does any bare word where POSITIONAL is off.
      if (eq != std::string::npos || !positional) {
        bad = w;
        return false;
      }
      while (next < tags.size() && out.count(tags[next])) ++next;
      // More bare values than there are tags left.
      if (next == tags.size()) {
        bad = w;
        return false;
      }
      tag = tags[next];
      value = w;
    }
    // A tag given twice is an error rather than the last one winning.
    if (out.count(tag)) {
      bad = w;
      return false;
    }
    // The key is the full tag name from the list, whatever short form was typed, so handlers can
    // look it up by that name alone.
    out[tag] = value;
  }
  return true;
}

bool parseV4(const std::string& s, uint32_t& v) {
  in_addr a{};
  if (inet_pton(AF_INET, s.c_str(), &a) != 1) return false;
  // Host byte order, so that masks can be applied with plain shifts and ands; v4Text() turns it
  // back.
  v = ntohl(a.s_addr);
  return true;
}

std::string v4Text(uint32_t v) {
  in_addr a{htonl(v)};
  char buf[INET_ADDRSTRLEN];
  inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

bool parseUint(const std::string& s, uint32_t max, uint32_t& v) {
  // Nine digits at most keep the sum below 2^32 (999999999 fits), so the loop cannot overflow.
  // Signs, blanks and an empty string are refused.
  if (s.empty() || s.size() > 9) return false;
  v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint32_t(c - '0');
  }
  return v <= max;
}

int maskLength(uint32_t m) {
  int n = 0;
  while (n < 32 && (m & (0x80000000u >> n))) ++n;
  // Zero is handled apart because shifting a 32-bit value by 32 is undefined.
  uint32_t want = n == 0 ? 0 : 0xFFFFFFFFu << (32 - n);
  return m == want ? n : -1;
}

// "a.b.c.d/n" with no host bits set, as the stack wants a route's destination.
bool parsePrefix(const std::string& s, std::string& canonical) {
  size_t slash = s.find('/');
  if (slash == std::string::npos) return false;
  uint32_t a, n;
  if (!parseV4(s.substr(0, slash), a) || !parseUint(s.substr(slash + 1), 32, n)) return false;
  uint32_t mask = n == 0 ? 0 : 0xFFFFFFFFu << (32 - n);
  if (a & ~mask) return false;
  canonical = v4Text(a) + "/" + std::to_string(n);
  return true;
}

// A missing store is fine. Both accepted values lead to the same action, since the handlers only
// check the word and do not use it further.
bool storeOk(const Tags& t) {
  auto it = t.find("store");
  if (it == t.end()) return true;
  std::string v = lower(it->second);
  return v == "active" || v == "persistent";
}

// The empty name is tested first because a handler reads a missing tag as "".
bool interfaceExists(const std::string& name) { return !name.empty() && if_nametoindex(name.c_str()) != 0; }

// Runs one ip(8) call and logs it; a failure is turned into netsh's words for it.
bool ip(Relay& r, const std::vector<std::string>& args, Outcome& o) {
  std::vector<std::string> argv{"ip"};
  argv.insert(argv.end(), args.begin(), args.end());
  // O is written only on failure. Callers therefore fill it with the success answer beforehand and
  // can return it whichever way the call goes.
  Ran ran = run(argv);
  r.log("netsh.log", "  " + joinArgs(argv) + " -> " + std::to_string(ran.status) +
                         (ran.output.empty() ? "" : " (" + ran.output + ")"));
  if (ran.status == 0) return true;
  // The wording of ip's output decides the message: an existing object, a missing one, and
  // everything else as a bad parameter. The raw output is kept as the detail.
  if (ran.output.find("File exists") != std::string::npos) o = failed("The object already exists.", ran.output);
  else if (ran.output.find("No such process") != std::string::npos || ran.output.find("Cannot find") != std::string::npos)
    o = failed("Element not found.", ran.output);
  else o = failed("The parameter is incorrect.", ran.output);
  return false;
}

uint32_t ifMetric(Relay& r, const std::string& name) {
  // Uses find() so that asking does not create an entry; an interface whose metric was never set
  // counts as 0.
  auto it = r.interfaceMetric.find(name);
  return it == r.interfaceMetric.end() ? 0 : it->second;
}

// METRIC is the full one the kernel sees, route plus interface, not rt.metric alone. An empty next
// hop leaves out "via", which makes the route on-link.
std::vector<std::string> routeArgs(const std::string& verb, const Route& rt, const std::string& dev, uint32_t metric) {
  std::vector<std::string> a{"-4", "route", verb, rt.prefix, "dev", dev};
  if (!rt.nexthop.empty()) {
    a.push_back("via");
    a.push_back(rt.nexthop);
  }
  a.push_back("metric");
  a.push_back(std::to_string(metric));
  return a;
}

Outcome setAddress(Relay& r, const std::vector<std::string>& w) {
  Tags t;
  std::string bad;
  if (!parseTags(w, 4, {"name", "source", "address", "mask", "gateway", "gwmetric", "type", "subinterface", "store"}, true,
                 t, bad))
    return unknown(w);
  // Reading with [] adds an empty entry for a tag that was not given, so from here on count()
  // would say yes for it. Optional tags are tested with count() before they are read.
  std::string name = t["name"];
  if (!interfaceExists(name)) return failed("Element not found.", "no interface " + name);
  if (lower(t["source"]) != "static") return failed("The parameter is incorrect.", "the lab sets static addresses only");
  if (t.count("gateway") && lower(t["gateway"]) != "none")
    return failed("The parameter is incorrect.", "the lab takes gateway=none only");
  if (t.count("gwmetric") || t.count("subinterface") || (t.count("type") && lower(t["type"]) != "unicast"))
    return failed("The parameter is incorrect.", "gwmetric, subinterface and type are not in the lab");
  if (!storeOk(t)) return failed("The parameter is incorrect.", "store");
  std::string addr = t["address"];
  int len = -1;
  uint32_t a;
  size_t slash = addr.find('/');
  if (slash != std::string::npos) {
    uint32_t n;
    if (!parseUint(addr.substr(slash + 1), 32, n)) return failed("The parameter is incorrect.", "address " + addr);
    len = int(n);
    addr = addr.substr(0, slash);
  }
  if (!parseV4(addr, a)) return failed("The parameter is incorrect.", "address " + addr);
  if (t.count("mask")) {
    uint32_t m;
    if (!parseV4(t["mask"], m) || maskLength(m) < 0) return failed("The parameter is incorrect.", "mask " + t["mask"]);
    if (len >= 0 && len != maskLength(m)) return failed("The parameter is incorrect.", "address and mask disagree");
    len = maskLength(m);
  }
  if (len < 0) return failed("The parameter is incorrect.", "no mask");
  // Everything has been checked by now. That order matters, as the flush below takes away the
  // present addresses and a mistyped command must not get that far.
  Outcome o = done("");
  // A static address replaces the interface's IPv4 addresses.
  if (!ip(r, {"-4", "addr", "flush", "dev", name}, o)) return o;
  if (!ip(r, {"addr", "add", v4Text(a) + "/" + std::to_string(len), "dev", name}, o)) return o;
  return o;
}

Outcome setSubinterface(Relay& r, const std::vector<std::string>& w) {
  Tags t;
  std::string bad;
  if (!parseTags(w, 4, {"interface", "mtu", "store"}, true, t, bad)) return unknown(w);
  std::string name = t["interface"];
  if (!interfaceExists(name)) return failed("Element not found.", "no interface " + name);
  if (!storeOk(t)) return failed("The parameter is incorrect.", "store");
  Outcome o = done();
  // Without mtu the command changes nothing and still answers "Ok.".
  if (t.count("mtu")) {
    uint32_t mtu;
    // IPv4 on Windows needs at least 576.
    if (!parseUint(t["mtu"], 65535, mtu) || mtu < 576) return failed("The parameter is incorrect.", "mtu " + t["mtu"]);
    if (!ip(r, {"link", "set", "dev", name, "mtu", std::to_string(mtu)}, o)) return o;
  }
  return o;
}

// The interface metric: Windows adds it to each route's own metric; so does the lab, on the
// routes netsh added to that interface.
Outcome setInterface(Relay& r, const std::vector<std::string>& w) {
  Tags t;
  std::string bad;
  if (!parseTags(w, 4, {"interface", "forwarding", "advertise", "mtu", "metric", "store"}, true, t, bad)) return unknown(w);
  std::string name = t["interface"];
  if (!interfaceExists(name)) return failed("Element not found.", "no interface " + name);
  if (t.count("forwarding") || t.count("advertise")) return failed("The parameter is incorrect.", "forwarding, advertise");
  if (!storeOk(t)) return failed("The parameter is incorrect.", "store");
  Outcome o = done();
  if (t.count("mtu")) {
    uint32_t mtu;
    if (!parseUint(t["mtu"], 65535, mtu) || mtu < 576) return failed("The parameter is incorrect.", "mtu " + t["mtu"]);
    if (!ip(r, {"link", "set", "dev", name, "mtu", std::to_string(mtu)}, o)) return o;
  }
  if (t.count("metric")) {
    uint32_t m;
    if (!parseUint(t["metric"], 9999, m)) return failed("The parameter is incorrect.", "metric " + t["metric"]);
    // The old metric has to be read before it is overwritten, because the routes in the kernel
    // still carry it and can only be named for deletion with it.
    uint32_t old = ifMetric(r, name);
    // Kept even if the interface has no routes yet, since route() adds it to those that come
    // later.
    r.interfaceMetric[name] = m;
    if (m == old) return o;
    // Linux keeps routes to one prefix with different metrics side by side, so adding the new one
    // first leaves no moment without a route. For a route of metric 256 and an interface metric
    // going from 0 to 5, it adds 261 and then deletes 256.
    for (auto& rt : r.routes[name]) {
      if (!ip(r, routeArgs("add", rt, name, rt.metric + m), o)) return o;
      if (!ip(r, routeArgs("del", rt, name, rt.metric + old), o)) return o;
    }
  }
  return o;
}

// Handles both add and delete, which differ in the tags they know and in what they do with the
// record.
Outcome route(Relay& r, const std::vector<std::string>& w, bool add) {
  Tags t;
  std::string bad;
  std::vector<std::string> tags = add ? std::vector<std::string>{"prefix", "interface", "nexthop", "siteprefixlength",
                                                                  "metric", "publish", "validlifetime",
                                                                  "preferredlifetime", "store"}
                                      : std::vector<std::string>{"prefix", "interface", "nexthop", "store"};
  if (!parseTags(w, 4, tags, true, t, bad)) return unknown(w);
  // Only an add can get here with one of these; for a delete parseTags() has already refused them.
  for (const char* k : {"siteprefixlength", "publish", "validlifetime", "preferredlifetime"})
    if (t.count(k)) return failed("The parameter is incorrect.", std::string(k) + " is not in the lab");
  Route rt;
  if (!parsePrefix(t["prefix"], rt.prefix)) return failed("The parameter is incorrect.", "prefix " + t["prefix"]);
  std::string name = t["interface"];
  if (!interfaceExists(name)) return failed("Element not found.", "no interface " + name);
  if (t.count("nexthop")) {
    uint32_t nh;
    if (!parseV4(t["nexthop"], nh)) return failed("The parameter is incorrect.", "nexthop " + t["nexthop"]);
    if (nh != 0) rt.nexthop = v4Text(nh);
  }
  if (!storeOk(t)) return failed("The parameter is incorrect.", "store");
  Outcome o = done();
  auto& mine = r.routes[name];
  if (add) {
    rt.metric = 256;  // netsh's default
    if (t.count("metric") && !parseUint(t["metric"], 9999, rt.metric))
      return failed("The parameter is incorrect.", "metric " + t["metric"]);
    // The kernel gets the sum, the record only the route's own metric. With the default 256 and an
    // interface metric of 5 the kernel holds 261, and setInterface() can work out a new sum from
    // 256 later.
    if (!ip(r, routeArgs("add", rt, name, rt.metric + ifMetric(r, name)), o)) return o;
    // Recorded only after ip has accepted the route, so a refused add leaves no record behind.
    mine.insert(rt);
  } else {
    auto it = mine.find(rt);
    std::vector<std::string> args{"-4", "route", "del", rt.prefix, "dev", name};
    if (!rt.nexthop.empty()) args.insert(args.end(), {"via", rt.nexthop});
    // A recorded route is deleted by its exact metric, taken from the record because a delete has
    // no metric tag. For a route that netsh did not add here the metric is left out, and ip picks
    // the match.
    if (it != mine.end()) args.insert(args.end(), {"metric", std::to_string(it->metric + ifMetric(r, name))});
    if (!ip(r, args, o)) return o;
    // Dropped only once the kernel route is gone; after a failed delete the record stays.
    if (it != mine.end()) mine.erase(it);
  }
  return o;
}

// Keeps the order of the file and takes IPv4 servers only, as parseV4() refuses the others.
// Comment lines fail the keyword test, and a file that cannot be opened gives an empty list.
std::vector<std::string> nameservers() {
  std::vector<std::string> out;
  std::ifstream f("/etc/resolv.conf");
  std::string line;
  while (std::getline(f, line)) {
    std::istringstream ls(line);
    std::string key, value;
    ls >> key >> value;
    uint32_t a;
    if (key == "nameserver" && parseV4(value, a)) out.push_back(value);
  }
  return out;
}

std::vector<std::string> defaultRouteDevices() {
  std::vector<std::string> out;
  Ran ran = run({"ip", "-4", "-o", "route", "show", "default"});
  std::istringstream s(ran.output);
  std::string word, prev;
  while (s >> word) {
    if (prev == "dev" && std::find(out.begin(), out.end(), word) == out.end()) out.push_back(word);
    prev = word;
  }
  return out;
}

// netsh's layout: one block per interface; the servers of the namespace's resolv.conf belong to
// the interfaces that carry the default route, as DHCP would have given them there.
Outcome showDnsServers(Relay& r, const std::vector<std::string>& w) {
  (void)r;
  Tags t;
  std::string bad;
  if (!parseTags(w, 4, {"name"}, true, t, bad)) return unknown(w);
  std::vector<std::string> names;
  // The array ends with an entry of index 0 and has to be given back with if_freenameindex(), so
  // the names are copied out first.
  if (struct if_nameindex* ifs = if_nameindex()) {
    for (auto* i = ifs; i->if_index != 0; ++i) names.push_back(i->if_name);
    if_freenameindex(ifs);
  }
  if (t.count("name")) {
    // The name is compared exactly, case included, with the Linux names; loopback is asked for as
    // "lo" although it is shown under its Windows name.
    if (std::find(names.begin(), names.end(), t["name"]) == names.end())
      return failed("The filename, directory name, or volume label syntax is incorrect.", "no interface " + t["name"]);
    names = {t["name"]};
  }
  auto servers = nameservers();
  auto carriers = defaultRouteDevices();
  std::string out = "\r\n";
  for (auto& n : names) {
    bool lo = n == "lo";
    out += "Configuration for interface \"" + (lo ? std::string("Loopback Pseudo-Interface 1") : n) + "\"\r\n";
    // Servers are shown only for an interface with a default route, and never for loopback; the
    // other blocks say "None".
    bool has = !lo && std::find(carriers.begin(), carriers.end(), n) != carriers.end() && !servers.empty();
    if (has) {
      std::string head = "    DNS servers configured through DHCP:  ";
      // The heading stands before the first server only; the others are indented by its length so
      // that the addresses line up.
      for (size_t i = 0; i < servers.size(); ++i)
        out += (i == 0 ? head : std::string(head.size(), ' ')) + servers[i] + "\r\n";
    } else {
      out += std::string(lo ? "    Statically Configured DNS Servers:    " : "    DNS servers configured through DHCP:  ") +
             "None\r\n";
    }
    out += "    Register with which suffix:           Primary only\r\n\r\n";
  }
  Outcome o = done(out);
  // Counts the servers found in the file, even if no listed interface shows them.
  o.verdict = "ok (" + std::to_string(servers.size()) + " servers from /etc/resolv.conf)";
  return o;
}

// Ignores case but, unlike pick(), wants the whole word. The options must be in lower case.
bool oneOf(const std::string& v, std::initializer_list<const char*> options) {
  std::string l = lower(v);
  for (auto* o : options)
    if (l == o) return true;
  return false;
}

// Takes a comma-separated list such as "domain,private". An empty string holds no part and fails,
// and so does an empty part between two commas.
bool profilesOk(const std::string& v) {
  std::stringstream s(v);
  std::string p;
  bool any = false;
  while (std::getline(s, p, ',')) {
    if (!oneOf(p, {"any", "public", "private", "domain"})) return false;
    any = true;
  }
  return any;
}

// The lab has no Windows firewall: the rules are records, matched and deleted as netsh would.
Outcome firewallAdd(Relay& r, const std::vector<std::string>& w) {
  Tags t;
  std::string bad;
  if (!parseTags(w, 4, {"name", "dir", "action", "program", "service", "description", "enable", "profile", "localip",
                        "remoteip", "localport", "remoteport", "protocol", "interfacetype", "edge"},
                 false, t, bad))
    return unknown(w);
  // "all" cannot name a rule because delete and show take it to mean every rule.
  if (t["name"].empty() || lower(t["name"]) == "all") return failed("The parameter is incorrect.", "name");
  if (!oneOf(t["dir"], {"in", "out"})) return failed("The parameter is incorrect.", "dir");
  if (!oneOf(t["action"], {"allow", "block", "bypass"})) return failed("The parameter is incorrect.", "action");
  if (t.count("enable") && !oneOf(t["enable"], {"yes", "no"})) return failed("The parameter is incorrect.", "enable");
  if (t.count("profile") && !profilesOk(t["profile"])) return failed("The parameter is incorrect.", "profile");
  // The tags are stored as given, under their full names. Nothing looks for an existing rule of
  // that name, so adding one twice holds two records, and a delete by name removes both.
  r.firewall.push_back({t});
  Outcome o = done();
  o.verdict = "recorded (the lab has no firewall; " + std::to_string(r.firewall.size()) + " rules held)";
  return o;
}

Outcome firewallDelete(Relay& r, const std::vector<std::string>& w) {
  Tags t;
  std::string bad;
  if (!parseTags(w, 4, {"name", "dir", "profile", "program", "service", "localip", "remoteip", "localport", "remoteport",
                        "protocol"},
                 false, t, bad))
    return unknown(w);
  if (t["name"].empty()) return failed("The parameter is incorrect.", "name");
  size_t before = r.firewall.size();
  // A rule goes only if it meets every tag given. For a tag the rule was recorded without, there
  // is nothing to compare and the rule stays.
  std::erase_if(r.firewall, [&](const FirewallRule& rule) {
    for (auto& [k, v] : t) {
      // "all" lifts only the test of the name; with name=all dir=in the direction still has to
      // match.
      if (k == "name" && lower(v) == "all") continue;
      auto it = rule.fields.find(k);
      if (it == rule.fields.end() || lower(it->second) != lower(v)) return false;
    }
    return true;
  });
  // The number deleted is the drop in size. Zero is answered with status 1, though the command
  // itself was well formed.
  size_t n = before - r.firewall.size();
  if (n == 0) {
    Outcome o;
    o.status = 1;
    o.out = "\r\nNo rules match the specified criteria.\r\n\r\n";
    o.verdict = "recorded (the lab has no firewall): no rule matched";
    return o;
  }
  Outcome o = done("\r\nDeleted " + std::to_string(n) + " rule(s).\r\nOk.\r\n\r\n");
  o.verdict = "recorded (the lab has no firewall): deleted " + std::to_string(n);
  return o;
}

// An empty value counts as missing, so a field recorded as "" is shown with the default too.
std::string ruleField(const FirewallRule& rule, const std::string& tag, const std::string& otherwise) {
  auto it = rule.fields.find(tag);
  return it == rule.fields.end() || it->second.empty() ? otherwise : it->second;
}

std::string capital(std::string v) {
  v = lower(v);
  if (!v.empty()) v[0] = char(std::toupper(static_cast<unsigned char>(v[0])));
  return v;
}

// "show rule name=X [dir=] [profile=] [type=] [verbose]": each matching record in netsh's block
// layout; none is "No rules match the specified criteria." with status 1, as netsh answers.
Outcome firewallShow(Relay& r, const std::vector<std::string>& w) {
  std::vector<std::string> words;
  bool verbose = false;
  // "verbose" is a bare word, which parseTags() would refuse here, so it is taken out first. The
  // first four words are the command itself and are left alone; errors still quote the full W.
  for (size_t i = 0; i < w.size(); ++i) {
    if (i >= 4 && lower(w[i]) == "verbose") verbose = true;
    else words.push_back(w[i]);
  }
  Tags t;
  std::string bad;
  if (!parseTags(words, 4, {"name", "dir", "profile", "type"}, false, t, bad)) return unknown(w);
  if (t["name"].empty()) return failed("The parameter is incorrect.", "name");
  if (t.count("dir") && !oneOf(t["dir"], {"in", "out"})) return failed("The parameter is incorrect.", "dir");
  if (t.count("type") && !oneOf(t["type"], {"static", "dynamic"})) return failed("The parameter is incorrect.", "type");
  if (t.count("profile") && !profilesOk(t["profile"])) return failed("The parameter is incorrect.", "profile");
  bool all = lower(t["name"]) == "all";
  std::string out;
  int n = 0;
  for (auto& rule : r.firewall) {
    if (!all && lower(ruleField(rule, "name", "")) != lower(t["name"])) continue;
    if (t.count("dir") && lower(ruleField(rule, "dir", "")) != lower(t["dir"])) continue;
    // The lab's records are all static rules.
    if (t.count("type") && lower(t["type"]) != "static") continue;
    std::string profile = lower(ruleField(rule, "profile", "any"));
    std::string shown = profile == "any" ? "Domain,Private,Public" : profile;
    auto line = [&](const std::string& tag, const std::string& value) {
      std::string l = tag + ":";
      // Pads the tag to 38 characters so that all values start in the same column; a longer tag
      // would be cut.
      l.resize(38, ' ');
      out += l + value + "\r\n";
    };
    out += "\r\n";
    line("Rule Name", ruleField(rule, "name", ""));
    out += std::string(70, '-') + "\r\n";
    line("Enabled", capital(ruleField(rule, "enable", "yes")));
    line("Direction", capital(ruleField(rule, "dir", "")));
    line("Profiles", shown);
    line("Grouping", "");
    line("LocalIP", ruleField(rule, "localip", "Any"));
    line("RemoteIP", ruleField(rule, "remoteip", "Any"));
    line("Protocol", ruleField(rule, "protocol", "Any"));
    line("Edge traversal", capital(ruleField(rule, "edge", "no")));
    if (verbose) line("Program", ruleField(rule, "program", "Any"));
    line("Action", capital(ruleField(rule, "action", "")));
    ++n;
  }
  if (n == 0) {
    Outcome o;
    o.status = 1;
    o.out = "No rules match the specified criteria.\r\n";
    o.verdict = "recorded (the lab has no firewall): no rule matched";
    return o;
  }
  Outcome o = done(out + "Ok.\r\n\r\n");
  o.verdict = "recorded (the lab has no firewall): shown " + std::to_string(n);
  return o;
}

Outcome dispatch(Relay& r, const std::vector<std::string>& w) {
  // The lines below read w[3] and the handlers parse from index 4, so fewer than four words cannot
  // go further.
  if (w.size() < 4) return unknown(w);
  std::string c0 = pick(w[0], {"interface", "advfirewall"});
  if (c0 == "interface") {
    // "ipv6" is listed so that it is recognised and then refused, and so that "ipv" counts as
    // ambiguous instead of passing for ipv4.
    std::string c1 = pick(w[1], {"ip", "ipv4", "ipv6"});
    if (c1 != "ip" && c1 != "ipv4") return unknown(w);
    // "s" fits both set and show, so pick() gives "" and the command ends as unknown; "se" is
    // enough for set.
    std::string verb = pick(w[2], {"set", "add", "delete", "show"});
    if (verb == "set") {
      std::string what = pick(w[3], {"address", "subinterface", "interface"});
      if (what == "address") return setAddress(r, w);
      if (what == "subinterface") return setSubinterface(r, w);
      if (what == "interface") return setInterface(r, w);
    } else if (verb == "add" || verb == "delete") {
      if (pick(w[3], {"route"}) == "route") return route(r, w, verb == "add");
    } else if (verb == "show") {
      if (pick(w[3], {"dnsservers"}) == "dnsservers") return showDnsServers(r, w);
    }
    return unknown(w);
  }
  // Here the object comes after the verb, as in "advfirewall firewall add rule", so w[3] is
  // checked before w[2] is looked at.
  if (c0 == "advfirewall" && pick(w[1], {"firewall"}) == "firewall" && pick(w[3], {"rule"}) == "rule") {
    std::string verb = pick(w[2], {"add", "delete", "show"});
    if (verb == "add") return firewallAdd(r, w);
    if (verb == "delete") return firewallDelete(r, w);
    if (verb == "show") return firewallShow(r, w);
  }
  return unknown(w);
}

Outcome one(Relay& r, const std::vector<std::string>& w, const std::string& shown) {
  // Logged before the command runs, so the lines ip() writes fall between the command and its
  // verdict.
  r.log("netsh.log", shown);
  Outcome o = dispatch(r, w);
  r.log("netsh.log", "  = " + o.verdict);
  return o;
}

// netsh's own splitting of a script line: blanks separate, double quotes group and go.
std::vector<std::string> tokenize(const std::string& line) {
  std::vector<std::string> out;
  std::string cur;
  // HAVE tells an empty word from no word: "" in quotes yields an empty argument, while a run of
  // blanks yields nothing.
  bool quoted = false, have = false;
  for (char c : line) {
    // Quotes may open inside a word: name="My Rule" becomes the single word name=My Rule. A quote
    // left open runs to the end of the line.
    if (c == '"') {
      quoted = !quoted;
      have = true;
    } else if (!quoted && (c == ' ' || c == '\t')) {
      if (have) out.push_back(cur);
      cur.clear();
      have = false;
    } else {
      cur += c;
      have = true;
    }
  }
  if (have) out.push_back(cur);
  return out;
}

}  // namespace

// REQ is already split into words, so it does not go through tokenize().
Message netshCommand(Relay& r, const Message& req) {
  Outcome o = one(r, req, "netsh " + joinArgs(req));
  return toolReply(o.status, o.out, o.err);
}

Message netshScript(Relay& r, const Message& req) {
  if (req.size() != 2) return err(87, "netsh-f: path and text");
  // The path is only logged; the script's text comes in req[1] and no file is opened here.
  r.log("netsh.log", "netsh -f " + req[0]);
  std::string out, errs;
  int status = 0;
  std::istringstream s(req[1]);
  std::string line;
  int n = 0;
  // A failing line does not stop the script; its message is shown and the exit status tells.
  while (std::getline(s, line)) {
    // Lines are split at the newline, so a script with Windows line ends leaves a carriage return
    // that would stick to the last word.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    auto words = tokenize(line);
    if (words.empty()) continue;
    // Counts only lines that hold words, so the number in the log can be lower than the line's
    // place in the script.
    ++n;
    Outcome o = one(r, words, "  line " + std::to_string(n) + ": " + line);
    out += o.out;
    errs += o.err;
    // One failure sets the status for the whole script, and later lines that succeed do not clear
    // it.
    if (o.status != 0) status = 1;
  }
  r.log("netsh.log", "  = script of " + std::to_string(n) + " lines: " + (status == 0 ? "ok" : "a line failed"));
  return toolReply(status, out, errs);
}

}  // namespace kvl
