// kvarnel-lab service --dir DIR --socket PATH [--tunnel] [--machine-key FILE] [--dns A,B]
//                     [--resolv FILE] [--term-check-ms N] [--block-every-ms N] [--net-kind KIND]
//                     [--site URL] [--ca PEM] [--push-key B64] [--approved URL,URL]
//                     [--control URL,URL] [--echo URL,URL]
// The service role on Linux: the link on a Unix socket, the tunnel lifecycle, and the secret sealed
// by the machine-key stand-in (FILE, default DIR.machine-key). With --tunnel the tunnel is real: a
// TUN device named like the Windows adapter ("Ormesk", MTU 1280), our engine and the supervisor,
// and the network setup of the Windows service with its Linux stand-ins, in the caller's network
// namespace (run it inside one of its own): address and routes with ip(8), host routes as an
// `ip -batch` script, the traffic block as the nftables table "inet kvarnel", the name policy in
// the resolver file given by --resolv (for `ip netns exec NS`: /etc/netns/NS/resolv.conf; without
// it no resolver file is touched), the block loop (--block-every-ms, default 180 s) and the
// address watch. --dns gives the host's DNS servers. Without --tunnel the adapter and the
// supervisor are stand-ins that only remember that they run, so nothing touches the machine's
// network. Runs until SIGINT or SIGTERM, which stop it as the control manager's stop does.
// The lab's own settings replace the built-in ones for this process only: the provider's site and
// its test CA, the push verification key of the lab's key pair, the probe and echo addresses of
// the lab's hosts, and the network kind (the lab's stand-in of a mobile uplink is "cellular").
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "base/encoding.h"
#include "client/hooks.h"
#include "client/settings.h"
#include "hosts/lab/command.h"
#include "os/http.h"
#include "os/linux/machine_key.h"
#include "os/linux/name_policy.h"
#include "os/linux/traffic_filter.h"
#include "os/linux/tun.h"
#include "os/linux/udp.h"
#include "program/network/network.h"
#include "program/service/inert_network.h"
#include "program/service/core.h"

namespace {

// Stand-ins: an adapter that carries nothing and a supervisor that only runs.
class StandInTun : public os::TunDevice {
 public:
  base::Result<int> read(std::span<const std::span<uint8_t>>, std::span<size_t>, size_t) override {
    return base::fail("closed");
  }
  base::Result<int> write(std::span<const std::span<uint8_t>>, size_t) override { return 0; }
  base::Result<int> mtu() override { return 1280; }
  base::Result<std::string> name() override { return std::string("Ormesk"); }
  int batchSize() override { return 1; }
  std::optional<os::TunEvent> nextEvent() override { return std::nullopt; }
  base::Error close() override { return {}; }
};

class StandInTunnel : public program::RunningTunnel {
 public:
  void Close() override {}
  void Rejoin() override {}
};

program::TunnelParts standInParts() {
  program::TunnelParts parts;
  parts.createAdapter = []() -> base::Result<std::unique_ptr<os::TunDevice>> {
    return std::unique_ptr<os::TunDevice>(std::make_unique<StandInTun>());
  };
  parts.startEngine = [](std::unique_ptr<os::TunDevice> tun,
                         const client::Profile&) -> base::Result<std::shared_ptr<program::RunningTunnel>> {
    base::ignore(tun->close(), "teardown");
    return std::shared_ptr<program::RunningTunnel>(std::make_shared<StandInTunnel>());
  };
  return parts;
}

std::vector<std::string> splitComma(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    std::string item = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!item.empty()) out.push_back(item);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

int run(const std::vector<std::string>& args) {
  std::string dir, socket, machineKey, dns, resolv, netKind;
  long termMs = 0, blockMs = 180000;
  bool tunnel = false;
  std::vector<std::string> rest;
  for (auto& a : args) {
    if (a == "--tunnel") tunnel = true;
    else rest.push_back(a);
  }
  for (size_t i = 0; i + 1 < rest.size(); i += 2) {
    const std::string& key = rest[i];
    const std::string& value = rest[i + 1];
    if (key == "--dir") dir = value;
    else if (key == "--socket") socket = value;
    else if (key == "--machine-key") machineKey = value;
    else if (key == "--dns") dns = value;
    else if (key == "--resolv") resolv = value;
    else if (key == "--term-check-ms") termMs = std::strtol(value.c_str(), nullptr, 10);
    else if (key == "--block-every-ms") blockMs = std::strtol(value.c_str(), nullptr, 10);
    else if (key == "--net-kind") netKind = value;
    else if (key == "--site") client::setSiteURL(value);
    else if (key == "--ca") os::setHttpCaFile(value);
    else if (key == "--push-key") {
      auto raw = base::base64Decode(value);
      if (!raw || raw->size() != 32) {
        std::fprintf(stderr, "service: --push-key wants the base64 of a 32-byte Ed25519 key\n");
        return 2;
      }
      client::settings().pushKey = value;
    } else if (key == "--approved") client::settings().approvedProbes = splitComma(value);
    else if (key == "--control") client::settings().controlProbes = splitComma(value);
    else if (key == "--echo") client::settings().echoURLs = splitComma(value);
    else {
      std::fprintf(stderr, "service: unknown option %s\n", key.c_str());
      return 2;
    }
  }
  if (dir.empty() || socket.empty() || rest.size() % 2 || blockMs <= 0) {
    std::fprintf(stderr,
                 "usage: kvarnel-lab service --dir DIR --socket PATH [--tunnel] [--machine-key FILE] [--dns A,B] "
                 "[--resolv FILE] [--term-check-ms N] [--block-every-ms N] [--net-kind KIND] [--site URL] [--ca PEM] "
                 "[--push-key B64] [--approved URL,URL] [--control URL,URL] [--echo URL,URL]\n");
    return 2;
  }
  // Blocked before any thread starts, so that only the stand-in control manager's sigwait sees them.
  sigset_t sigs;
  sigemptyset(&sigs);
  sigaddset(&sigs, SIGINT);
  sigaddset(&sigs, SIGTERM);
  sigaddset(&sigs, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &sigs, nullptr);

  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  os::setMachineKeyFile(machineKey.empty() ? dir + ".machine-key" : machineKey);
  auto& h = client::hooks();
  if (!h.newBind) h.newBind = [] { return os::linux::newUdpBind(); };

  std::vector<std::string> hostDNS = splitComma(dns);
  auto names = resolv.empty() ? os::newSystemNamePolicy() : os::linux::newResolverFilePolicy(resolv, hostDNS);
  auto filter = os::linux::newNftFilter(dir);
  auto deps = program::net::systemDeps(dir, program::net::ipDialect(), *names, *filter);
  deps.hostDNS = [hostDNS] { return hostDNS; };
  program::net::SystemNetwork labNet(std::move(deps));
  program::InertNetwork inert;
  program::ServicePlatform p;
  p.dir = dir;
  p.linkName = socket;
  p.platform = "linux";
  if (netKind.empty())
    p.netKind = program::net::netKind;
  else
    p.netKind = [netKind] { return netKind; };
  p.net = tunnel ? static_cast<program::NetworkSetup*>(&labNet) : &inert;
  p.parts = tunnel ? program::engineParts([] { return os::linux::openTun("Ormesk", 1280); }) : standInParts();
  p.background = [termMs, tunnel, blockMs, &labNet](program::Lifecycle& life) {
    if (termMs > 0) life.setTermWatch(std::chrono::milliseconds(termMs), [] { return client::nowWhole(); });
    if (tunnel) labNet.startKeepers(std::chrono::milliseconds(blockMs));
  };
  p.stopBackground = [&labNet] { labNet.stopKeepers(); };
  auto exit = program::runService(p);
  return static_cast<int>(exit.code);
}

}  // namespace

KV_LAB_COMMAND(service, "service",
               "--dir DIR --socket PATH [--tunnel] [--machine-key FILE] [--dns A,B] [--resolv FILE] [--term-check-ms N] "
               "[--block-every-ms N] [--net-kind KIND] [--site URL] [--ca PEM] [--push-key B64] [--approved URLS] "
               "[--control URLS] [--echo URLS]   the service role",
               run);
