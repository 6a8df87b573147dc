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

// The service start. The listener comes first: the endpoint is single-instance, so only the
// process that holds it is the service. That one then claims the directory (openServiceDir),
// logs the build, keeps the block released until an app connects and clears the program's old
// policy rules. A process that cannot listen (a second "--service" started while the service
// runs) changes none of it: it moves no directory aside and logs "svc.listen err=%v" only into
// a directory that is the service's already (or that it makes, where there is none). Returns
// the listener's error.
base::Error startService(const std::string& dir, int64_t nowSeconds, ServiceLink& link, Lifecycle& life,
                         NetworkSetup& net);

// The handler body: start-pending; with LISTENED (startService's result) an error, the end with
// service-specific exit code 1; otherwise running with stop and shutdown accepted, and a stop or
// shutdown closes the listener and the open connections and takes the tunnel and the block down
// before it returns.
os::ServiceExit executeService(os::ServiceSession& session, ServiceLink& link, Lifecycle& life,
                               const base::Error& listened);

}  // namespace program
