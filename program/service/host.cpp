#include "program/service/host.h"

#include <thread>

#include "client/log.h"
#include "os/file.h"
#include "os/service_dir.h"
#include "program/build.h"
#include "program/service/secret.h"

namespace program {

std::string openServiceDir(const std::string& dir, int64_t nowSeconds) {
  std::string moved = claimServiceDir(dir, nowSeconds);
  client::SetLog(dir);
  if (!moved.empty()) client::logf("svc.dir foreign owner, moved to %s", moved);
  return moved;
}

base::Error startService(const std::string& dir, int64_t nowSeconds, ServiceLink& link, Lifecycle& life,
                         NetworkSetup& net) {
  if (auto e = link.listen()) {
    if (!os::fileExists(dir)) {
      openServiceDir(dir, nowSeconds);  // no service has a directory to lose
    } else if (auto owner = os::dirOwner(dir); owner && os::trustedOwner(*owner)) {
      client::SetLog(dir);
    }
    client::logf("svc.start build=%d", buildNumber);
    client::logf("svc.listen err=%v", e);
    return e;
  }
  openServiceDir(dir, nowSeconds);
  client::logf("svc.start build=%d", buildNumber);
  life.blockReleased = true;
  net.clearNRPT();
  return {};
}

os::ServiceExit executeService(os::ServiceSession& session, ServiceLink& link, Lifecycle& life,
                               const base::Error& listened) {
  session.report(os::ServiceState::StartPending);
  if (listened) return {true, 1};
  std::thread acceptor([&link] { link.acceptLinks(); });
  session.report(os::ServiceState::Running);
  for (;;) {
    auto control = session.next();
    if (!control) break;
    if (*control == os::ServiceControl::Interrogate) {
      session.report(os::ServiceState::Running);
      continue;
    }
    session.report(os::ServiceState::StopPending);
    link.closeListener();
    acceptor.join();
    // An app's "up" arriving now would start a tunnel that nothing stops again.
    link.closeConnections();
    {
      std::lock_guard lock(life.tunnelMu);
      life.tunnelLeave();
    }
    client::logf("svc.stop");
    return {false, 0};
  }
  link.closeListener();
  acceptor.join();
  return {false, 0};
}

}  // namespace program
