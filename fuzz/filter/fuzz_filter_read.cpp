// The steering device's read side on arbitrary batches: buffers of any size (some ending before
// the offset), packets of any length and content. Every buffer is its own exact heap allocation,
// so ASan sees a byte written past any of them.
#include <algorithm>
#include <cstring>

#include "client/filter/filter.h"
#include "fuzz/filter/check.h"

using namespace client;

namespace {

// Direct queries never leave the process.
class NoUpstream : public os::DnsUdp {
 public:
  std::vector<uint8_t> exchange(const std::string&, std::span<const uint8_t>, std::chrono::steady_clock::time_point,
                                const os::Cancel&) override {
    return {};
  }
};

struct Packet {
  size_t reported;  // the size the device reports
  std::vector<uint8_t> bytes;
};

// Hands out one batch, then fails, so that a batch of nothing but dropped packets ends the read.
class OneBatch : public os::TunDevice {
 public:
  explicit OneBatch(std::vector<Packet> b) : batch_(std::move(b)) {}
  base::Result<int> read(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes, size_t offset) override {
    if (done_) return base::fail("closed");
    done_ = true;
    size_t n = std::min({batch_.size(), bufs.size(), sizes.size()});
    for (size_t i = 0; i < n; ++i) {
      size_t room = bufs[i].size() > offset ? bufs[i].size() - offset : 0;
      size_t c = std::min(room, batch_[i].bytes.size());
      if (c != 0) std::memcpy(bufs[i].data() + offset, batch_[i].bytes.data(), c);
      sizes[i] = batch_[i].reported;
    }
    return int(n);
  }
  base::Result<int> write(std::span<const std::span<uint8_t>> bufs, size_t) override { return int(bufs.size()); }
  base::Result<int> mtu() override { return 1280; }
  base::Result<std::string> name() override { return std::string("fuzz0"); }
  int batchSize() override { return 8; }
  std::optional<os::TunEvent> nextEvent() override { return std::nullopt; }
  base::Error close() override { return {}; }

 private:
  std::vector<Packet> batch_;
  bool done_ = false;
};

}  // namespace

// Input: offset byte, then per buffer: buffer size (2 bytes), reported size (2 bytes), packet
// length (1 byte, scaled by 8), the packet's bytes.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  size_t offset = data[0] % 48;
  size_t pos = 1;
  std::vector<std::vector<uint8_t>> store;
  std::vector<Packet> batch;
  while (store.size() < 8 && pos + 5 <= size) {
    size_t bufSize = size_t(data[pos] << 8 | data[pos + 1]) % 2048;
    size_t reported = size_t(data[pos + 2] << 8 | data[pos + 3]) % 2048;
    size_t len = std::min(size_t(data[pos + 4]) * 8, size - pos - 5);
    pos += 5;
    store.emplace_back(bufSize);
    batch.push_back({reported, std::vector<uint8_t>(data + pos, data + pos + len)});
    pos += len;
  }
  if (store.empty()) return 0;
  std::vector<std::span<uint8_t>> bufs(store.begin(), store.end());
  std::vector<size_t> sizes(bufs.size());
  filterTUN dev(std::make_unique<OneBatch>(std::move(batch)), {"example.org"}, {"192.0.2.53"}, nullptr,
                Upstream{std::make_shared<NoUpstream>(), std::chrono::milliseconds(1)});
  auto r = dev.read(bufs, sizes, offset);
  if (r.ok()) {
    FZ_CHECK(r.value > 0 && size_t(r.value) <= bufs.size());
    for (size_t k = 0; k < size_t(r.value); ++k) {
      size_t room = bufs[k].size() > offset ? bufs[k].size() - offset : 0;
      FZ_CHECK(sizes[k] <= room);
    }
  }
  return 0;
}
