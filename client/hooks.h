#pragma once
// Hooks and settings of the client library that the executable fills before use. The defaults
// of probe, echo and sendNetlog come from the account transport (client/account/api.h).
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "os/udp.h"

namespace client {

struct Hooks {
  // App side.
  std::function<std::string()> DeviceID;
  std::function<base::Result<std::string>()> LoadSecret;
  std::function<base::Error(const std::string&)> SaveSecret;
  // Service side, at start.
  std::string Platform;
  std::function<std::string()> NetKind;
  // Service side, at every tunnel start.
  std::string StateDir;
  std::string LastEndpoint;
  std::function<void(const std::string&)> OnEndpoint;
  // Told once a push has rewritten the stored profile in StateDir (new entrances change the
  // traffic block: their QUIC permits, the host routes that must leave them out).
  std::function<void()> OnProfileSaved;
  // Replaceable defaults.
  std::function<std::unique_ptr<os::UdpBind>()> newBind;
  std::function<bool(const std::string& url)> probe;
  std::function<std::string()> echo;
  std::function<int(const std::string& json)> sendNetlog;
};

// The process-wide hooks. Filled at start, before other threads use them; tests replace fields.
Hooks& hooks();

}  // namespace client
