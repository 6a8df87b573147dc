#pragma once
// The service role around the tunnel lifecycle: its start (directory, log, a clean policy state)
// and the handler body that the service control manager runs.
#include <cstdint>
#include <string>

#include "base/error.h"
#include "os/service_control.h"
#include "program/service/lifecycle.h"

namespace program {

// The link's service half as the host runs it.
class ServiceLink {
 public:
  virtual ~ServiceLink() = default;
  // Creates the listener; fails when the endpoint exists already.
  virtual base::Error listen() = 0;
  // Serves connections until the listener is closed.
  virtual void acceptLinks() = 0;
  // Closes the listener, which ends acceptLinks.
  virtual void closeListener() = 0;
  // Ends the connections still open, so that no request reaches a stopping service.
  virtual void closeConnections() = 0;
};

// Claims DIR (a foreign-owned one is moved aside), opens the log there and logs the start.
// Returns the moved directory's new name, or "".
std::string openServiceDir(const std::string& dir, int64_t nowSeconds);

// The service start after the directory: the build is logged and the listener created. Only a
// process that holds the listener (the endpoint is single-instance) goes on to the cleaning: the
// block stays released until an app connects, and the program's old policy rules are cleared.
// A second "--service" process stops at the listener, leaving the live service's rules and
// filters alone. Returns the listener's error ("svc.listen err=%v" is logged).
base::Error startService(Lifecycle& life, NetworkSetup& net, ServiceLink& link);

// The handler body: start-pending; with LISTENED (startService's result) an error, the end with
// service-specific exit code 1; otherwise running with stop and shutdown accepted, and a stop or
// shutdown closes the listener and the open connections and takes the tunnel and the block down
// before it returns.
os::ServiceExit executeService(os::ServiceSession& session, ServiceLink& link, Lifecycle& life,
                               const base::Error& listened);

}  // namespace program
