#pragma once
// The service put together: the link's operations on the real lifecycle and secret store, the
// supervisor as the lifecycle's tunnel, and the service role's body for both hosts.
#include <functional>
#include <memory>
#include <string>

#include "os/link_transport.h"
#include "program/service/lifecycle.h"
#include "program/link/service.h"
#include "program/service/host.h"

namespace program {

// What the link asks of the service, done by the lifecycle, the network setup and the secret
// store in the service directory.
class ServiceCore : public ServiceOps {
 public:
  ServiceCore(Lifecycle& life, NetworkSetup& net) : life_(life), net_(net) {}
  base::Error keepProfile(const std::string& bytes) override { return life_.keepProfile(bytes); }
  bool tunnelRunning() override { return life_.tunnelRunning(); }
  base::Error tunnelStart() override { return life_.tunnelStart(); }
  void tunnelStop() override { life_.tunnelStop(); }
  void tunnelLeave() override { life_.tunnelLeave(); }
  base::Result<std::string> readSecret() override;
  base::Error writeSecret(const std::string& secret) override;
  RestrictionStatus currentStatus() override;
  void clearBlockReleased() override { life_.blockReleased = false; }
  void setBlock() override { net_.setBlock(); }

 private:
  Lifecycle& life_;
  NetworkSetup& net_;
};

// The link's listener on NAME, served by the link's service half over CORE.
class LinkEndpoint : public ServiceLink {
 public:
  LinkEndpoint(std::string name, ServiceOps& core, std::mutex& tunnelMu)
      : name_(std::move(name)), service_(core, tunnelMu) {}
  base::Error listen() override;
  void acceptLinks() override;
  void closeListener() override;
  void closeConnections() override { service_.closeAll(); }
  LinkService& service() { return service_; }

 private:
  std::string name_;
  LinkService service_;
  std::mutex mu_;
  std::unique_ptr<os::LinkListener> listener_;
};

// The supervisor (client::Engine) as the lifecycle's tunnel, on adapters from createAdapter.
TunnelParts engineParts(std::function<base::Result<std::unique_ptr<os::TunDevice>>()> createAdapter);

struct ServicePlatform {
  std::string dir;                     // dataDir
  std::string serviceName = "Kvarnel";
  std::string linkName;
  std::string platform;                // the Platform hook: "windows"
  std::function<std::string()> netKind;
  NetworkSetup* net = nullptr;
  TunnelParts parts;
  // Started once the service is prepared: left-over files, the block loop, the network watch.
  std::function<void(Lifecycle&)> background;
  // Ends what background started, once the handler has returned and before the lifecycle goes.
  std::function<void()> stopBackground;
  // Runs the handler body under the control manager (os::runServiceDispatcher by default).
  std::function<base::Error(const std::string&, std::function<os::ServiceExit(os::ServiceSession&)>)> dispatch;
};

// The service role: directory, log, clean policy state, the background keepers, then the
// handler under the control manager. Returns the handler's exit (0 when the dispatcher failed).
os::ServiceExit runService(ServicePlatform& p);

}  // namespace program
