#pragma once
// A TUN device as the tunnel engine uses it: batches of IP packets, each at an offset in its buffer.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/error.h"

namespace os {

enum class TunEvent { Up, Down, MTUUpdate };

class TunDevice {
 public:
  virtual ~TunDevice() = default;

  // Blocks until at least one packet is there; fills up to min(bufs.size(), batchSize()) packets,
  // packet i at bufs[i].data() + offset, its length in sizes[i]. Returns the count.
  virtual base::Result<int> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) = 0;
  // Hands packets to the system; packet i is bufs[i] from offset to its end. Returns the count written.
  virtual base::Result<int> write(std::span<const std::span<uint8_t>> bufs, size_t offset) = 0;
  virtual base::Result<int> mtu() = 0;
  virtual base::Result<std::string> name() = 0;
  virtual int batchSize() = 0;

  // Offloading devices can hand the system's TCP super-packets over whole, so that the threads
  // that seal the packets also cut them up, not the one thread that reads. The buffer size a whole
  // item needs; 0 when the device has no such items (then only read() is used).
  virtual size_t wholeSize() { return 0; }
  // Like read(), but item i is what the system handed over (one packet or one super-packet, with
  // the device's own framing) in bufs[i] (wholeSize() bytes each): its size in sizes[i] and the
  // number of packets it cuts into in packets[i]. Malformed items are dropped here. A device is
  // read one way or the other, never both.
  virtual base::Result<int> readWhole(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                                      std::span<size_t> packets) {
    (void)bufs, (void)sizes, (void)packets;
    return base::fail("read whole: not supported");
  }
  // The IP packet that leads an item: all packets cut from it share its addresses.
  virtual std::span<const uint8_t> wholeHead(std::span<const uint8_t> item) { return item; }
  // Writes packet `index` of an item into out; its length, 0 when out is too small. Any thread.
  virtual size_t cut(std::span<const uint8_t> item, size_t index, std::span<uint8_t> out) {
    (void)item, (void)index, (void)out;
    return 0;
  }
  // Blocks for the next event; nullopt once the device is closed.
  virtual std::optional<TunEvent> nextEvent() = 0;
  // Releases the device; pending and later reads fail. Safe to call twice.
  virtual base::Error close() = 0;
};

}  // namespace os
