#pragma once
// The service control manager as the installer uses it: open, create, configure, set recovery
// actions, start, stop, query and delete a service. Windows only; the Linux build answers "unsupported".
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace os {

struct ServiceConfig {
  std::string name, displayName, description;
  std::string commandLine;
  uint32_t type = 0x10;        // own process
  uint32_t startType = 2;      // automatic
  uint32_t errorControl = 1;   // normal
};

enum class ServiceRunState { Stopped, StartPending, StopPending, Running, Other };

class ManagedService {
 public:
  virtual ~ManagedService() = default;
  virtual base::Result<ServiceRunState> state() = 0;
  virtual base::Error sendStop() = 0;
  virtual base::Result<ServiceConfig> config() = 0;
  // Writes type, start type, command line, display name and description; the rest stays.
  virtual base::Error update(const ServiceConfig& c) = 0;
  // Restart after each delay in turn; the failure count resets after RESET.
  virtual base::Error setRecovery(const std::vector<std::chrono::milliseconds>& restarts, std::chrono::seconds reset) = 0;
  virtual base::Error start() = 0;
  // Marks the service for deletion: it goes once it has stopped and every handle to it is closed.
  // One already marked is no error.
  virtual base::Error remove() { return base::fail("unsupported"); }
};

class ServiceManager {
 public:
  virtual ~ServiceManager() = default;
  // "missing" when there is no such service.
  virtual base::Result<std::unique_ptr<ManagedService>> open(const std::string& name) = 0;
  virtual base::Result<std::unique_ptr<ManagedService>> create(const ServiceConfig& c) = 0;
};

base::Result<std::unique_ptr<ServiceManager>> connectServiceManager();

}  // namespace os
