#pragma once
// The service's network setup: the adapter's address and routes, host routes for the extra
// address list, the name-resolution policy rules, the host's DNS servers, the traffic block and
// its loop, the network kind and the address watch. The system is reached only through the
// dependencies, so the same logic runs on Windows (netsh, registry, WFP) and in the Linux lab
// (ip, a resolver file, nftables), and over recording fakes in tests.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "os/http.h"
#include "os/name_policy.h"
#include "os/netinfo.h"
#include "os/runner.h"
#include "os/traffic_filter.h"
#include "program/network/addresses.h"
#include "program/network/dialect.h"
#include "program/service/lifecycle.h"

namespace program::net {

struct NetworkDeps {
  std::string dir;  // the service directory: "session.json", "addresses.txt", the route script
  const RouteDialect* dialect = &netshDialect();
  // All of these are required; systemDeps gives the machine's own.
  os::NamePolicy* names = nullptr;
  os::TrafficFilter* filter = nullptr;
  std::function<os::CommandOutput(std::chrono::milliseconds, const os::Command&)> run;
  std::function<base::Result<os::HttpResponse>(const os::HttpRequest&)> http;
  std::function<base::Result<std::vector<os::NetInterface>>()> interfaces;
  // Replaces the dialect's DNS server query when set.
  std::function<std::vector<std::string>()> hostDNS;
  std::string tunnelAdapter = "Ormesk";  // left out of the address fingerprint, with the name in use
};

class SystemNetwork : public NetworkSetup {
 public:
  explicit SystemNetwork(NetworkDeps deps);
  // Ends the keepers (stopKeepers).
  ~SystemNetwork() override;

  void bind(Lifecycle& life) override;
  std::vector<std::string> hostDNS() override;
  base::Error configureTunnel(const std::string& adapter, const std::string& address,
                              const std::vector<std::string>& ranges) override;
  void useAdapter(const std::string& adapter) override;
  void forgetRoutes() override;
  void setBlock() override;
  void releaseBlock() override;
  void fetchAddresses() override;
  void clearNRPT() override;

  // Rewrites the policy rules: every name to SERVER, at most 50 names a rule, then flushes the
  // resolver cache. The first failed write ends it.
  base::Error setNameServer(const std::string& server, const std::vector<std::string>& names);
  std::vector<uint32_t> entranceAddrs();
  std::vector<IpAddr> readAddresses();
  // The extra IPv4 addresses that are not entrances.
  std::vector<uint32_t> tunnelAddresses();
  // Brings the host routes on the recorded adapter in line with WANTED (takes the block lock).
  void syncRoutes(const std::vector<uint32_t>& wanted);
  std::set<uint32_t> installedRoutes();
  // The sorted IPv4 addresses of the usable interfaces, joined with ",".
  std::string localAddresses();

  // The traffic-block loop (a pass, then every EVERY: fetch, pass) and the address watch (every
  // WATCH: a changed fingerprint rejoins the running tunnel). Both end with stopKeepers.
  void startKeepers(std::chrono::milliseconds every = std::chrono::seconds(180),
                    std::chrono::milliseconds watch = std::chrono::seconds(1));
  void stopKeepers();

 private:
  void syncRoutesLocked(const std::vector<uint32_t>& wanted);
  os::CommandOutput run(std::chrono::milliseconds limit, std::vector<std::string> argv);
  void sweepStale();
  void blockLoop(std::chrono::milliseconds every);
  void watchNetwork(std::chrono::milliseconds every);
  bool pause(std::chrono::milliseconds d);

  NetworkDeps deps_;
  Lifecycle* life_ = nullptr;

  // The block lock: route state, policy key, filter key, the filter session.
  std::mutex blockMu_;
  std::string routeAdapter_;
  std::set<uint32_t> installed_;
  std::string nrptKey_;
  std::string filterKey_;

  // The tunnel adapter's name as Windows gave it (useAdapter), for the address watch, which must
  // not take the block lock every second.
  std::mutex adapterMu_;
  std::string adapterInUse_;

  std::mutex keepMu_;
  std::condition_variable keepWake_;
  bool keepStop_ = false;
  std::vector<std::thread> keepers_;
};

// The machine's own runner, HTTPS client and interface list (os::outputWithin, os::httpSend,
// os::listInterfaces) with the given policy store and filter layer.
NetworkDeps systemDeps(std::string dir, const RouteDialect& dialect, os::NamePolicy& names, os::TrafficFilter& filter);

// The network kind of the internet connection (os::connectionFacts through decideKind).
std::string netKind();

}  // namespace program::net
