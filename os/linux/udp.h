#pragma once
// The Linux UDP bind: one IPv4 and one IPv6 socket on the same port, batched with
// recvmmsg/sendmmsg, UDP GSO (one sendmsg for a run of equal-sized datagrams) and UDP GRO (the
// kernel hands over such a run whole) where the kernel takes them. A run of bulk traffic is
// received straight into the caller's buffers, one datagram each.
#include <atomic>
#include <cstdint>
#include <memory>

#include "os/udp.h"

namespace os::linux {

struct UdpOptions {
  bool gso = true;           // segment runs of equal-sized datagrams in the kernel on send
  bool gro = true;           // take coalesced runs on receive and split them here
  int socketBuffer = 7 << 20;  // SO_RCVBUF/SO_SNDBUF bytes (forced when privileged)
  bool inPlace = true;         // receive bulk runs straight into the caller's buffers
  // Where given, counts the datagrams that landed in the caller's buffers with no copy.
  std::atomic<uint64_t>* inPlaceCount = nullptr;
};

std::unique_ptr<os::UdpBind> newUdpBind(UdpOptions options = {});

}  // namespace os::linux
