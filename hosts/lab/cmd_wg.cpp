// kvarnel-lab wg [--mtu N] [--workers N] [--no-gro] [--no-offload] [--no-coalesce] [--crypto-path P] [--checksum-path P] NAME
// Runs our engine as a daemon on the TUN device NAME and serves the configuration protocol on
// /var/run/wireguard/NAME.sock, in the foreground until SIGTERM or SIGINT, so that
// wireguard-tools drive it as they drive any userspace WireGuard daemon. The interface is left
// down for the caller to address and bring up.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "crypto/chacha20_simd.h"
#include "hosts/lab/command.h"
#include "hosts/lab/uapi_server.h"
#include "os/linux/tun.h"
#include "os/linux/tun_offload.h"
#include "os/linux/udp.h"
#include "wg/device.h"
#include "wg/device_impl.h"
#include "wg/uapi.h"

namespace {

int wgMain(const std::vector<std::string>& args) {
  int mtu = 1420;
  os::linux::TunOptions opt;
  wg::DeviceOptions dopt;
  os::linux::UdpOptions uopt;
  std::string name;
  std::string cryptoPath, checksumPath;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--mtu" && i + 1 < args.size()) {
      mtu = std::atoi(args[++i].c_str());
    } else if (args[i] == "--no-offload") {
      opt.offload = false;
    } else if (args[i] == "--workers" && i + 1 < args.size()) {
      dopt.workers = std::atoi(args[++i].c_str());
    } else if (args[i] == "--no-gro") {
      uopt.gro = false;
    } else if (args[i] == "--no-coalesce") {
      opt.coalesce = false;
    } else if (args[i] == "--crypto-path" && i + 1 < args.size()) {
      // Benchmarks measure a narrower path (avx2, sse2, portable) than the machine's own.
      cryptoPath = args[++i];
    } else if (args[i] == "--checksum-path" && i + 1 < args.size()) {
      // The same for the TUN offloads' checksum (scalar, avx2, avx512).
      checksumPath = args[++i];
    } else if (name.empty() && !args[i].starts_with("-")) {
      name = args[i];
    } else {
      name.clear();
      break;
    }
  }
  if (name.empty() || mtu < 576 || mtu > 65535) {
    std::fprintf(stderr, "usage: kvarnel-lab wg [--mtu N] [--workers N] [--no-gro] [--no-offload] [--no-coalesce] [--crypto-path P] [--checksum-path P] NAME\n");
    return 2;
  }
  if (!cryptoPath.empty()) {
    crypto::detail::chacha20ForcePath(cryptoPath.c_str());
    if (cryptoPath != crypto::detail::chacha20Path()) {
      std::fprintf(stderr, "wg: this machine has no crypto path %s\n", cryptoPath.c_str());
      return 2;
    }
  }
  if (!checksumPath.empty()) {
    os::linux::detail::checksumForcePath(checksumPath.c_str());
    if (checksumPath != os::linux::detail::checksumPath()) {
      std::fprintf(stderr, "wg: this machine has no checksum path %s\n", checksumPath.c_str());
      return 2;
    }
  }
  // Signals are taken by sigwait below; every thread started from here on inherits the mask.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  auto tun = os::linux::openTun(name, mtu, opt);
  if (!tun.ok()) {
    std::fprintf(stderr, "wg: %s\n", tun.err.message().c_str());
    return 1;
  }
  auto dev = wg::createDeviceWith(std::move(tun.value), os::linux::newUdpBind(uopt), [](std::string_view line) {
    std::fprintf(stderr, "wg: %.*s\n", int(line.size()), line.data());
  }, dopt);
  if (auto e = dev->up()) {
    std::fprintf(stderr, "wg: up: %s\n", e.message().c_str());
    return 1;
  }
  ::mkdir("/var/run/wireguard", 0755);
  std::string path = "/var/run/wireguard/" + name + ".sock";
  lab::UapiServer server(*dev, [](const base::Error& e) { return wg::uapiErrno(e); });
  if (auto e = server.listen(path)) {
    std::fprintf(stderr, "wg: %s\n", e.message().c_str());
    dev->close();
    return 1;
  }
  std::fprintf(stderr, "wg: serving %s\n", path.c_str());
  int sig = 0;
  sigwait(&stop, &sig);
  server.stop();
  auto& st = static_cast<wg::DeviceImpl&>(*dev).stats();
  std::fprintf(stderr,
               "wg: dropped short=%llu index=%llu auth=%llu replay=%llu source=%llu noroute=%llu queue=%llu "
               "down=%llu ratelimit=%llu\n",
               (unsigned long long)st.droppedShort, (unsigned long long)st.droppedUnknownIndex,
               (unsigned long long)st.droppedAuth, (unsigned long long)st.droppedReplay,
               (unsigned long long)st.droppedSource, (unsigned long long)st.droppedNoRoute,
               (unsigned long long)st.droppedQueue, (unsigned long long)st.droppedDown,
               (unsigned long long)st.droppedRateLimit);
  dev->close();
  return 0;
}

}  // namespace

KV_LAB_COMMAND(wg, "wg", "[--mtu N] [--workers N] [--no-gro] [--no-offload] [--no-coalesce] NAME   (engine daemon, wg-compatible socket)", wgMain);
