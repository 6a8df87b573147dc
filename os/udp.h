#pragma once
// The tunnel engine's UDP sockets: batches of datagrams, reopenable after a network change.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace os {

struct Endpoint {
  uint8_t addr[16]{};  // IPv4 in the first 4 bytes when !v6
  bool v6 = false;
  uint16_t port = 0;
  bool operator==(const Endpoint&) const = default;
};
std::string endpointText(const Endpoint& e);                    // "1.2.3.4:51820" / "[::1]:51820"
base::Result<Endpoint> parseEndpoint(std::string_view text);     // numeric address and port only

class UdpBind {
 public:
  virtual ~UdpBind() = default;
  // (Re)opens the sockets on the port (0: any); returns the port actually bound.
  virtual base::Result<uint16_t> open(uint16_t port) = 0;
  // Unblocks pending receives; later calls fail until open again. Safe twice.
  virtual base::Error close() = 0;
  // Blocks for at least one datagram; fills up to bufs.size() of them. Returns the count.
  virtual base::Result<int> receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                    std::span<Endpoint> from) = 0;
  virtual base::Error send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& to) = 0;
  virtual int batchSize() = 0;
  // Marks the open sockets and the ones later opens make with mark (0: unmarked), for policy
  // routing. Fails, changing nothing, where the system refuses or has no socket marks.
  virtual base::Error setMark(uint32_t mark) = 0;
};

// The platform's bind (Linux: recvmmsg/sendmmsg with UDP GSO; Windows: Winsock), not yet open.
std::unique_ptr<UdpBind> newSystemUdpBind();

}  // namespace os
