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

// The service start after the directory: the build is logged, the block stays released until
// an app connects, and the program's old policy rules are cleared.
void startService(Lifecycle& life, NetworkSetup& net);

// The handler body: start-pending, the listener, running with stop and shutdown accepted; a stop
// or shutdown closes the listener and the open connections and takes the tunnel and the block
// down before it returns.
// Exit codes: 0, or service-specific 1 when the listener cannot be created.
os::ServiceExit executeService(os::ServiceSession& session, ServiceLink& link, Lifecycle& life);

}  // namespace program
