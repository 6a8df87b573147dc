// Any datagram into a live device with a peer: classification, the handshake checks and the
// transport path drop it without crashing, under plain and obfuscated framing.
#include <thread>

#include "base/encoding.h"
#include "wg/device_impl.h"
#include "wg/loopback.h"

namespace {

struct Setup {
  wg::loopback::Network net;
  std::unique_ptr<wg::Device> plain, obfuscated;
  Setup() {
    crypto::Key priv, peerPriv, peerPub;
    crypto::randomBytes(priv);
    crypto::randomBytes(peerPriv);
    crypto::x25519Base(peerPub.data(), peerPriv.data());
    const char* obf[2] = {"", "jc=2\njmin=10\njmax=20\ns1=3\ns2=4\nh1=1001\nh2=1002\nh3=1003\nh4=1004\n"};
    int port = 51100;
    for (auto* dev : {&plain, &obfuscated}) {
      auto [tun, handle] = wg::loopback::newTun();
      wg::DeviceOptions opt;
      opt.workers = 1;
      *dev = wg::createDeviceWith(std::move(tun), net.newBind(), nullptr, opt);
      if ((*dev)->set("private_key=" + base::hexEncode(priv) + "\nlisten_port=" + std::to_string(port++) + "\n" +
                      obf[dev == &obfuscated] + "public_key=" + base::hexEncode(peerPub) +
                      "\nendpoint=127.0.0.1:51199\nallowed_ip=0.0.0.0/0\n") ||
          (*dev)->up())
        std::abort();
    }
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Setup s;
  os::Endpoint from = wg::loopback::Network::local(51199);
  // Each input is done with before the next: its coverage is its own.
  auto& a = static_cast<wg::DeviceImpl&>(*s.plain).stats().handled;
  auto& b = static_cast<wg::DeviceImpl&>(*s.obfuscated).stats().handled;
  uint64_t wantA = a.load() + s.net.deliver(wg::loopback::Network::local(51100), from, {data, size});
  uint64_t wantB = b.load() + s.net.deliver(wg::loopback::Network::local(51101), from, {data, size});
  while (a.load() < wantA || b.load() < wantB) std::this_thread::yield();
  wg::Obfuscation o;
  wg::classify(o, {data, size});
  return 0;
}
