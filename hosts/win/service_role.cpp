// The service role of Кварнел.exe ("--service"): the service "Kvarnel" under the control manager,
// its directory under ProgramData, the link on the named pipe, the Wintun adapter "Ormesk", and
// the network setup with netsh, the registry's policy rules and WFP.
#include "hosts/win/service_role.h"

#include "client/hooks.h"
#include "client/tasks.h"
#include "os/link_transport.h"
#include "os/name_policy.h"
#include "os/service_dir.h"
#include "os/traffic_filter.h"
#include "os/udp.h"
#include "os/win/wintun.h"
#include "program/network/network.h"
#include "program/install/install.h"
#include "program/service/core.h"

namespace kvexe {

void runServiceRole() {
  auto& h = client::hooks();
  if (!h.newBind) h.newBind = [] { return os::newSystemUdpBind(); };
  program::ServicePlatform p;
  p.dir = os::serviceDir();
  p.linkName = os::defaultLinkName();
  p.platform = "windows";
  p.netKind = program::net::netKind;
  auto names = os::newSystemNamePolicy();
  auto filter = os::newSystemTrafficFilter();
  program::net::SystemNetwork net(program::net::systemDeps(p.dir, program::net::netshDialect(), *names, *filter));
  p.net = &net;
  p.parts = program::engineParts([] { return os::win::openWintun(); });
  p.background = [&net](program::Lifecycle&) {
    // Executables set aside by an installation while they ran are deleted now.
    client::startTask(program::dropOldFiles);
    net.startKeepers();
  };
  p.stopBackground = [&net] { net.stopKeepers(); };
  program::runService(p);
}

}  // namespace kvexe
