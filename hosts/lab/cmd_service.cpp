// kvarnel-lab service --dir DIR --socket PATH [--tunnel] [--machine-key FILE] [--dns A,B]
//                     [--term-check-ms N]
// The service role on Linux: the link on a Unix socket, the tunnel lifecycle, and the secret sealed
// by the machine-key stand-in (FILE, default DIR.machine-key). With --tunnel the tunnel is real: a
// TUN device named like the Windows adapter ("Ormesk", MTU 1280) with its address and routes, our
// engine and the supervisor, in the caller's network namespace (run it inside one of its own).
// Without it the adapter and the supervisor are stand-ins that only remember that they run, so
// nothing touches the machine's network. Runs until SIGINT or SIGTERM, which stop it as the
// control manager's stop does.
#include <signal.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "client/hooks.h"
#include "hosts/lab/command.h"
#include "hosts/lab/lab_network.h"
#include "os/linux/machine_key.h"
#include "os/linux/tun.h"
#include "os/linux/udp.h"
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
  std::string dir, socket, machineKey, dns;
  long termMs = 0;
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
    else if (key == "--term-check-ms") termMs = std::strtol(value.c_str(), nullptr, 10);
    else return 2;
  }
  if (dir.empty() || socket.empty() || rest.size() % 2) {
    std::fprintf(stderr,
                 "usage: kvarnel-lab service --dir DIR --socket PATH [--tunnel] [--machine-key FILE] [--dns A,B] "
                 "[--term-check-ms N]\n");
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

  lab::LabNetwork labNet(splitComma(dns));
  program::InertNetwork inert;
  program::ServicePlatform p;
  p.dir = dir;
  p.linkName = socket;
  p.platform = "linux";
  p.netKind = [] { return std::string("ethernet"); };
  p.net = tunnel ? static_cast<program::NetworkSetup*>(&labNet) : &inert;
  p.parts = tunnel ? program::engineParts([] { return os::linux::openTun("Ormesk", 1280); }) : standInParts();
  p.background = [termMs](program::Lifecycle& life) {
    if (termMs > 0) life.setTermWatch(std::chrono::milliseconds(termMs), [] { return client::nowWhole(); });
  };
  auto exit = program::runService(p);
  return static_cast<int>(exit.code);
}

}  // namespace

KV_LAB_COMMAND(service, "service",
               "--dir DIR --socket PATH [--tunnel] [--machine-key FILE] [--dns A,B] [--term-check-ms N]   the service role",
               run);
