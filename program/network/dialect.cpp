/*
 * Builds the commands and script lines that set up an adapter and its routes, in one form for
 * netsh on Windows and one for ip on Linux. Nothing is run here: callers get argument lists to
 * start, and text lines to join with lineEnd into the script that scriptCommand names. The adapter
 * name goes into the lines without escaping, so adapterNameFits has to accept it first.
 */
#include "program/network/dialect.h"

#include "base/ipaddr.h"

namespace program::net {

namespace {

class Netsh : public RouteDialect {
 public:
  bool adapterNameFits(std::string_view name) const override {
    // The script quotes the name; a quote or a line break would end it early.
    if (name.empty() || name.size() > 256) return false;
    for (char c : name) {
      // The cast matters where char is signed: bytes from 0x80 up would be negative, count as
      // control characters and rule out names that are not ASCII.
      if (static_cast<unsigned char>(c) < 0x20 || c == '"' || c == 0x7f) return false;
    }
    return true;
  }
  std::vector<std::vector<std::string>> configureCommands(const std::string& adapter, uint32_t address,
                                                          const std::vector<V4Prefix>& routes) const override {
    std::vector<std::vector<std::string>> out;
    // Each element is one argument, so a name with spaces needs no quotes here. The mask covers
    // the adapter's own address alone; the ranges it carries come from the routes below.
    out.push_back({"netsh", "interface", "ip", "set", "address", "name=" + adapter, "source=static",
                   "addr=" + base::ipv4Text(address), "mask=255.255.255.255", "gateway=none"});
    // store=active changes the running state only, so the setting does not outlast a restart.
    out.push_back({"netsh", "interface", "ipv4", "set", "subinterface", adapter, "mtu=1280", "store=active"});
    for (auto& r : routes) {
      out.push_back({"netsh", "interface", "ipv4", "add", "route", "prefix=" + r.text(), "interface=" + adapter,
                     "metric=1", "store=active"});
    }
    return out;
  }
  std::string addLine(uint32_t host, const std::string& adapter) const override {
    // netsh splits script lines itself, so here the name needs quotes.
    return "interface ipv4 add route prefix=" + base::ipv4Text(host) + "/32 interface=\"" + adapter +
           "\" metric=1 store=active";
  }
  std::string deleteLine(uint32_t host, const std::string& adapter) const override {
    return "interface ipv4 delete route prefix=" + base::ipv4Text(host) + "/32 interface=\"" + adapter +
           "\" store=active";
  }
  std::string_view lineEnd() const override { return "\r\n"; }
  std::string scriptName() const override { return "routes.netsh"; }
  std::vector<std::string> scriptCommand(const std::string& path) const override { return {"netsh", "-f", path}; }
  std::vector<std::string> dnsQuery() const override { return {"netsh", "interface", "ipv4", "show", "dnsservers"}; }
};

class Ip : public RouteDialect {
 public:
  bool adapterNameFits(std::string_view name) const override {
    // A Linux interface name: at most 15 bytes, none that ip's batch reader splits or quotes at.
    if (name.empty() || name.size() > 15) return false;
    for (char c : name) {
      bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                c == '_' || c == '.';
      if (!ok) return false;
    }
    return true;
  }
  std::vector<std::vector<std::string>> configureCommands(const std::string& adapter, uint32_t address,
                                                          const std::vector<V4Prefix>& routes) const override {
    std::vector<std::vector<std::string>> out;
    // replace also succeeds when the address is already there, where add would fail, so the setup
    // can be repeated.
    out.push_back({"ip", "addr", "replace", base::ipv4Text(address) + "/32", "dev", adapter});
    // The link has to be up before the routes, as the kernel refuses a route through a device that
    // is down.
    out.push_back({"ip", "link", "set", "dev", adapter, "mtu", "1280", "up"});
    for (auto& r : routes) out.push_back({"ip", "route", "replace", r.text(), "dev", adapter, "metric", "1"});
    return out;
  }
  std::string addLine(uint32_t host, const std::string& adapter) const override {
    // Batch lines start at the object, without the leading "ip".
    return "route replace " + base::ipv4Text(host) + "/32 dev " + adapter + " metric 1";
  }
  std::string deleteLine(uint32_t host, const std::string& adapter) const override {
    // Naming the metric limits the deletion to a route like the one addLine writes; one to the
    // same host with another metric stays.
    return "route del " + base::ipv4Text(host) + "/32 dev " + adapter + " metric 1";
  }
  std::string_view lineEnd() const override { return "\n"; }
  std::string scriptName() const override { return "routes.ip"; }
  // -force: a failing line does not stop the rest, as netsh goes on past one.
  std::vector<std::string> scriptCommand(const std::string& path) const override {
    return {"ip", "-force", "-batch", path};
  }
  // Empty means there is no command to start, so a caller has to test for that before running it.
  std::vector<std::string> dnsQuery() const override { return {}; }
};

}  // namespace

const RouteDialect& netshDialect() {
  // Built on first use and kept until the program ends, so callers may hold on to the reference;
  // it has no state to share between threads.
  static const Netsh d;
  return d;
}

const RouteDialect& ipDialect() {
  static const Ip d;
  return d;
}

}  // namespace program::net
