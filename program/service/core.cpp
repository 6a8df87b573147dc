#include "program/service/core.h"

#include <ctime>

#include "client/engine/engine.h"
#include "client/hooks.h"
#include "client/log.h"
#include "client/netcheck/netcheck.h"
#include "os/dns_cache.h"
#include "program/service/secret.h"

namespace program {

base::Result<std::string> ServiceCore::readSecret() { return program::readSecret(secretPath(life_.dataDir())); }

base::Error ServiceCore::writeSecret(const std::string& secret) {
  return program::writeSecret(secretPath(life_.dataDir()), secret);
}

RestrictionStatus ServiceCore::currentStatus() {
  client::Status s = client::CurrentStatus();
  return {s.waiting, s.verdict, s.notice};
}

base::Error LinkEndpoint::listen() {
  auto l = os::listenLink(name_);
  if (!l) return l.err;
  std::lock_guard lock(mu_);
  listener_ = std::move(*l);
  return {};
}

void LinkEndpoint::acceptLinks() {
  os::LinkListener* l;
  {
    std::lock_guard lock(mu_);
    l = listener_.get();
  }
  if (l) service_.acceptLinks(*l);
}

void LinkEndpoint::closeListener() {
  std::lock_guard lock(mu_);
  if (listener_) listener_->close();
}

namespace {

class EngineTunnel : public RunningTunnel {
 public:
  explicit EngineTunnel(std::shared_ptr<client::Engine> e) : e_(std::move(e)) {}
  void Close() override { e_->Close(); }
  void Rejoin() override { e_->Rejoin(); }

 private:
  std::shared_ptr<client::Engine> e_;
};

}  // namespace

TunnelParts engineParts(std::function<base::Result<std::unique_ptr<os::TunDevice>>()> createAdapter) {
  TunnelParts parts;
  parts.createAdapter = std::move(createAdapter);
  parts.startEngine = [](std::unique_ptr<os::TunDevice> tun,
                         const client::Profile& p) -> base::Result<std::shared_ptr<RunningTunnel>> {
    auto e = client::Engine::Start(std::move(tun), p);
    if (!e) return e.err;
    return std::shared_ptr<RunningTunnel>(std::make_shared<EngineTunnel>(std::move(*e)));
  };
  return parts;
}

os::ServiceExit runService(ServicePlatform& p) {
  auto& h = client::hooks();
  h.Platform = p.platform;
  h.NetKind = p.netKind;
  Lifecycle life(p.dir, *p.net, p.parts);
  ServiceCore core(life, *p.net);
  LinkEndpoint link(p.linkName, core, life.tunnelMu);
  // The listener first: a second process must not touch what the live service keeps in place.
  auto listened = startService(p.dir, static_cast<int64_t>(std::time(nullptr)), link, life, *p.net);
  if (!listened) {
    os::flushResolverCache();
    if (p.background) p.background(life);
  }

  os::ServiceExit exit;
  auto dispatch = p.dispatch;
  if (!dispatch) dispatch = os::runServiceDispatcher;
  auto e = dispatch(p.serviceName, [&](os::ServiceSession& s) {
    exit = executeService(s, link, life, listened);
    return exit;
  });
  if (e) client::logf("svc.run err=%v", e);
  if (!listened && p.stopBackground) p.stopBackground();
  return exit;
}

}  // namespace program
