// The product's engine device and steering wrapper (kept apart so that tests of the supervisor
// link without the real engine).
#include <cstdio>

#include "client/engine/engine.h"
#include "client/engine/steer.h"
#include "client/hooks.h"

namespace client {

EngineDeps defaultEngineDeps() {
  EngineDeps d;
  d.createDevice = [](std::unique_ptr<os::TunDevice> tun) -> base::Result<std::unique_ptr<wg::Device>> {
    auto bind = hooks().newBind ? hooks().newBind() : nullptr;
    if (!bind) {
      base::ignore(tun->close(), "teardown");
      return base::fail("bind");
    }
    auto dev = wg::createDevice(std::move(tun), std::move(bind), [](std::string_view line) {
      std::fwrite(line.data(), 1, line.size(), stdout);
      std::fputc('\n', stdout);
      std::fflush(stdout);
    });
    if (!dev) return base::fail("device");
    return dev;
  };
  d.wrap = steerTUN;
  return d;
}

base::Result<std::shared_ptr<Engine>> Engine::Start(std::unique_ptr<os::TunDevice> tun, const Profile& p) {
  return Start(std::move(tun), p, defaultEngineDeps());
}

}  // namespace client
