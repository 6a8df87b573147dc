#pragma once
// kvl-relay: the Linux side of the lab's Windows stand-ins. It runs as root inside the client
// namespace and does there what the real Windows pieces do: the adapter is a Linux TUN, netsh's
// settings become ip(8) calls, the filter records an nft table.
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "proto.h"

namespace kvl {

struct Ran {
  int status = -1;     // exit status; -1 when it could not be started or was killed
  std::string output;  // standard output and error together
};
// Runs ARGV (no shell) with INPUT on its standard input, for at most 20 s.
Ran run(const std::vector<std::string>& argv, const std::string& input = "");
std::string joinArgs(const std::vector<std::string>& argv);

struct Route {
  std::string prefix;  // canonical a.b.c.d/n
  std::string nexthop; // empty: on-link
  uint32_t metric = 0; // the route's own metric, as netsh was given it
  bool operator<(const Route& o) const { return prefix < o.prefix || (prefix == o.prefix && nexthop < o.nexthop); }
};

struct Adapter {
  std::string name;
  int tun = -1;            // the TUN's descriptor: the interface lives as long as it is open
  int session = -1;        // the ring session's connection, owned by the packet thread
  bool dead = false;       // to be closed by the packet thread
  uint64_t owner = 0;      // the connection that created it
};

struct FirewallRule {
  std::map<std::string, std::string> fields;  // tag → value as given
};

struct Filter;  // relay_fwp.cpp
struct FwpState;

class Relay {
 public:
  std::string dir;
  int port = kDefaultPort;

  // One lock for everything below, held for a whole command: commands act one after another,
  // as the system's own tools would against one network stack.
  std::mutex mu;
  std::condition_variable changed;
  std::map<std::string, std::shared_ptr<Adapter>> adapters;
  std::map<std::string, uint32_t> interfaceMetric;       // by interface name
  std::map<std::string, std::set<Route>> routes;         // what netsh added, by interface
  std::vector<FirewallRule> firewall;
  std::shared_ptr<FwpState> fwp;
  int wake = -1;  // eventfd: the packet thread looks at the adapters again

  void log(const std::string& file, const std::string& line);
  void wakePackets();
  // Closes the adapter's TUN (the interface goes) and its session; waits for the packet thread.
  void removeAdapter(std::unique_lock<std::mutex>& lock, const std::string& name);
};

// Each handler gets the request without its verb; the reply goes back as it is.
Message netshCommand(Relay& r, const Message& req);          // {"netsh", arg...}
Message netshScript(Relay& r, const Message& req);           // {"netsh-f", path, text}
Message powershellCommand(Relay& r, const Message& req);     // {"powershell", arg...}

// The filter engine: one connection is one engine session.
struct FwpSession;
std::shared_ptr<FwpSession> fwpOpen(Relay& r, const Message& req, Message& reply);
Message fwpRequest(Relay& r, FwpSession& s, const Message& req);
void fwpClose(Relay& r, FwpSession& s);
void fwpInit(Relay& r);
void fwpShutdown(Relay& r);

// A reply of a tool: its exit status, standard output, standard error.
inline Message toolReply(int status, const std::string& out, const std::string& err) {
  return {"ok", std::to_string(status), out, err};
}

}  // namespace kvl
