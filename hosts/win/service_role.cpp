// The service role of Кварнел.exe ("--service"): the service "Kvarnel" under the control manager,
// its directory under ProgramData, the link on the named pipe, the Wintun adapter "Ormesk".
#include "hosts/win/service_role.h"

#include "client/hooks.h"
#include "os/link_transport.h"
#include "os/service_dir.h"
#include "os/udp.h"
#include "os/win/wintun.h"
#include "program/service/inert_network.h"
#include "program/service/core.h"

namespace kvexe {

void runServiceRole() {
  // The Windows network setup (addresses, routes, policy rules, filters) takes this place.
  static program::InertNetwork net;
  auto& h = client::hooks();
  if (!h.newBind) h.newBind = [] { return os::newSystemUdpBind(); };
  program::ServicePlatform p;
  p.dir = os::serviceDir();
  p.linkName = os::defaultLinkName();
  p.platform = "windows";
  p.netKind = [] { return std::string(); };
  p.net = &net;
  p.parts = program::engineParts([] { return os::win::openWintun(); });
  program::runService(p);
}

}  // namespace kvexe
