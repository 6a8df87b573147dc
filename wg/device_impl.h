#pragma once
// The engine's insides: device, peers, keypairs and the batches that move through the data path.
//
// Data path. The TUN reader reads a batch, routes each packet to its peer by allowed IPs and hands
// each peer's share to Peer::sendBatch, which picks the current keypair, numbers the packets and
// puts the batch on the peer's outbound order queue. The UDP receiver sorts datagrams: transport
// goes by receiver index to the keypair's peer (inbound order queue), handshake messages to the
// handshake thread. The reader then seals or opens the batch itself, unless its read came back
// full (it is falling behind) or, inbound, the batch carries kInboundWorkerBytes: such batches go
// on the shared crypto queue to the workers. A large TCP super-packet from an offloading TUN device
// is a batch of its own that stays whole until the thread that seals it cuts it into its packets:
// when the reader is behind, a worker does both.
// Whoever finishes a batch drains the peer's order queue: whichever thread finds the head batch done
// sends it (outbound) or checks the replay window and source address and writes it to TUN
// (inbound), so each peer's packets leave in order with no thread of its own.
#include <array>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "wg/allowed_ips.h"
#include "wg/clock.h"
#include "wg/cookie.h"
#include "wg/device.h"
#include "wg/noise.h"
#include "wg/obfuscation.h"
#include "wg/pool.h"
#include "wg/rate_limit.h"
#include "wg/replay.h"
#include "wg/timers.h"
#include "wg/uapi.h"

namespace wg {

class DeviceImpl;
class PeerImpl;

// Buffers are big enough for the TUN MTU plus header, padding and tag, and for the padded
// handshake messages; they grow when the configuration or the MTU asks for more.
inline constexpr size_t kMinBufferSize = 4096;
// Bytes behind the packet: padding to 16 and the tag.
inline constexpr size_t kTailRoom = 32;
// Where the IP packet sits in a buffer: after the transport header, so sealing works in place.
inline constexpr size_t kPacketOffset = kTransportHeaderSize;
inline constexpr int kMaxBatch = 128;
// A read loop starts with this many buffers and doubles them on every read that comes back full:
// an idle engine keeps a few pages per loop instead of a full batch (each buffer's heap header
// makes its page resident).
inline constexpr int kFirstReadBatch = 8;
// Super-packets of at least this many packets stay whole until the thread that seals them cuts
// them up (a worker when the reader is behind); smaller ones the TUN reader cuts up as it reads.
inline constexpr size_t kWholeBatch = 16;
// Buffers for whole items from the TUN device: the reader's own and those waiting to be cut.
inline constexpr size_t kWholeBuffers = 64;
inline constexpr int kWholeReads = 8;
// A whole read that found this many items says the reader is falling behind. Two handed off
// more batches than they sped up (measured: more CPU per byte, the same throughput).
inline constexpr int kBehindItems = 3;
// Inbound, a batch of this many sealed bytes goes to the workers even when the read was not
// full: opening it costs about what a hand-off does, and the receiving reader is the stage that
// bounds one fast stream (measured on 15 idle cores: +5-12% for +5-12% CPU per byte). A trickle
// of short packets stays with the reader. Outbound, handing off earlier gained nothing.
inline constexpr size_t kInboundWorkerBytes = 16 * 1024;

// One item as the TUN device handed it over, kept until a worker has cut it into its packets.
struct WholeBuffer {
  std::unique_ptr<uint8_t[]> bytes;
  size_t cap = 0;
};

struct Keypair {
  crypto::Key send{};
  crypto::Key receive{};
  std::atomic<uint64_t> sendCounter{0};
  ReplayWindow replay;  // only the inbound order stage touches it
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  bool initiator = false;
  Nanos born{};
  ~Keypair();
};

struct Batch {
  enum class Dir { Out, In } dir = Dir::Out;
  std::shared_ptr<PeerImpl> peer;
  std::shared_ptr<Keypair> keypair;
  int count = 0;
  bool done = false;  // guarded by the peer's order queue lock
  bool backlog = false;  // its reader is behind (more is waiting) or it is large: it goes to a worker
  // Out: the item its packets are still to be cut from (count is their number).
  WholeBuffer* whole = nullptr;
  size_t wholeBytes = 0;
  uint8_t* bufs[kMaxBatch]{};
  size_t caps[kMaxBatch]{};
  size_t sizes[kMaxBatch]{};  // out: IP packet length, then datagram length; in: datagram, then plaintext
  uint64_t counters[kMaxBatch]{};
  bool ok[kMaxBatch]{};
  os::Endpoint from[kMaxBatch];
  Batch();
  ~Batch();
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  void reset();
  // Makes buffers [from, n) at least cap bytes.
  void ensure(int n, size_t cap, int from = 0);
  void swapSlot(int i, Batch& other, int j);
};

struct HandshakeItem {
  MessageKind kind = MessageKind::Drop;
  uint8_t msg[kInitiationSize]{};
  size_t size = 0;
  size_t wireSize = 0;
  os::Endpoint from;
};

// What was dropped and why, for tests and diagnostics.
struct DeviceStats {
  std::atomic<uint64_t> droppedShort{0};        // under the minimum or of no known kind
  std::atomic<uint64_t> droppedUnknownIndex{0};  // transport for no live keypair
  std::atomic<uint64_t> droppedAuth{0};          // failed decryption or handshake checks
  std::atomic<uint64_t> droppedReplay{0};
  std::atomic<uint64_t> droppedSource{0};        // inner source address not allowed for the peer
  std::atomic<uint64_t> droppedNoRoute{0};       // outbound packet for no peer
  std::atomic<uint64_t> droppedQueue{0};         // a queue or pool was full
  std::atomic<uint64_t> droppedDown{0};          // read from TUN while the device is down
  std::atomic<uint64_t> droppedRateLimit{0};     // handshake over its source address's budget under load
  std::atomic<uint64_t> cookiesSent{0};
  std::atomic<uint64_t> initiationsSent{0};
  std::atomic<uint64_t> junkSent{0};
  std::atomic<uint64_t> handshakesCompleted{0};
  std::atomic<uint64_t> batchesToWorkers{0};  // the rest were sealed or opened by their reader
  // Received datagrams finished with (dropped, answered or delivered), counted after the fact so
  // that a caller who put N datagrams in can wait until the device is done with them.
  std::atomic<uint64_t> handled{0};
};

class PeerImpl final : public Peer, public std::enable_shared_from_this<PeerImpl> {
 public:
  PeerImpl(DeviceImpl& dev, const crypto::Key& publicKey);
  ~PeerImpl() override;

  DeviceImpl& dev;
  const crypto::Key publicKey;

  // Configuration, under the device's configuration lock.
  uint16_t persistentKeepalive = 0;

  // Handshake state and the send limit of initiations.
  std::mutex hsMu;
  noise::Handshake hs;
  Nanos lastInitiationSent{INT64_MIN / 2};
  bool lastMinuteHandshakeSent = false;

  CookieGenerator cookies;

  // Keypairs: previous, current, next (a responder's until the initiator uses it).
  std::mutex kpMu;
  std::shared_ptr<Keypair> previous, current, next;

  std::mutex endpointMu;
  os::Endpoint endpoint;
  bool hasEndpoint = false;

  std::atomic<uint64_t> rxBytes{0}, txBytes{0};
  std::atomic<int64_t> lastHandshakeUnixNanos{0};
  std::atomic<bool> removed{false};

  // Outbound and inbound order queues (batches in counter order).
  struct OrderQueue {
    std::mutex mu;
    Ring<Batch> ring{256};
    bool draining = false;
  } outQ, inQ;

  // Packets waiting for a session.
  std::mutex stagedMu;
  Ring<Batch> staged{16};

  std::mutex timersMu;
  PeerTimers timers;

  // Numbers, queues and seals a batch of IP packets (size 0: keepalive); takes the batch.
  void sendBatch(Batch* b);
  void sendKeepalive();
  // An initiation unless one went out less than 5 s ago; not a retry resets the attempt count.
  void sendInitiation(bool isRetry);
  void flushStaged();
  void dropStaged();
  // Wipes the session: keypairs, handshake, staged packets.
  void zeroKeys();
  // After removal or device down: timers off, everything wiped.
  void stop();
  // Runs fn on the timers and wakes the timer thread when a deadline moved earlier.
  template <class F>
  void withTimers(F&& fn);

  void setEndpoint(const os::Endpoint& e);
  bool getEndpoint(os::Endpoint& e);

  // Installs a new session's keys as the initiator's current or the responder's next.
  void installKeypair(const noise::SessionKeys& keys);
  void onFirstUse(const std::shared_ptr<Keypair>& kp);

  // Order queue stages (run by whichever worker completes the head batch).
  void complete(Batch* b);
  void transmit(Batch* b);
  void deliver(Batch* b);
};

struct DeviceOptions {
  Clock* clock = nullptr;   // the system clock when null
  int workers = 0;          // crypto threads; 0: a quarter of the cores, 2 to 4
  size_t handshakeQueue = 1024;
  size_t underLoadThreshold = 128;  // queued handshake messages from which MAC2 is demanded
};

class DeviceImpl final : public Device {
 public:
  DeviceImpl(std::unique_ptr<os::TunDevice> tun, std::unique_ptr<os::UdpBind> bind, Logger log,
             const DeviceOptions& opt);
  ~DeviceImpl() override;

  base::Error set(std::string_view config) override;
  base::Result<std::string> get() override;
  base::Error up() override;
  base::Error down() override;
  void close() override;
  base::Error bindUpdate() override;
  std::shared_ptr<Peer> lookupPeer(const std::array<uint8_t, 32>& publicKey) override;
  void sendHandshakeInitiation(Peer& peer, bool isRetry) override;
  void allowImmediateInitiation(Peer& peer) override;

  DeviceStats& stats() { return stats_; }
  uint16_t listenPort();
  bool isUp() const { return up_.load(); }

  // Used by peers.
  Clock& clock;
  DeviceStats stats_;
  Pool<Batch> batches;
  std::unique_ptr<os::TunDevice> tun;
  std::unique_ptr<os::UdpBind> bind;
  Logger log;

  // Configuration: identity, obfuscation, peers, allowed IPs.
  std::shared_mutex cfgMu;
  noise::Identity identity;
  Obfuscation obf;
  AllowedIps<PeerImpl> allowedIps;
  std::vector<std::shared_ptr<PeerImpl>> peers;
  std::map<crypto::Key, std::shared_ptr<PeerImpl>> peersByKey;
  CookieChecker cookieChecker;
  std::atomic<int> mtu{1420};
  std::atomic<uint32_t> obfHeaderTransport_{kTypeTransport};

  // Receiver indices of handshakes in progress and of live keypairs.
  struct IndexEntry {
    std::shared_ptr<PeerImpl> peer;
    std::shared_ptr<Keypair> keypair;  // null while the handshake is in progress
  };
  std::shared_mutex indexMu;
  std::unordered_map<uint32_t, IndexEntry> indices;
  uint32_t newIndex(const std::shared_ptr<PeerImpl>& peer);
  void setIndexKeypair(uint32_t index, const std::shared_ptr<Keypair>& kp);
  void dropIndex(uint32_t index);

  WorkQueue<Batch> crypto;
  Pool<WholeBuffer> wholes{kWholeBuffers};
  // Seals or opens the batch in the calling thread.
  void cryptBatch(Batch* b);
  // Seals or opens the batch and completes it: on a worker, or here when that costs less.
  void dispatch(Batch* b);
  // Wakes the timer thread when deadline comes before the wake-up it sleeps until (always for
  // the default): a deadline after it is found when the thread wakes anyway.
  void kickTimers(Nanos deadline = Nanos::min());
  void sendDatagrams(std::span<const std::span<const uint8_t>> bufs, const os::Endpoint& to);
  void releaseBatch(Batch* b);
  // Cuts an outbound batch's whole item into its packets (size 0 where one does not cut).
  void cutWhole(Batch* b);
  // A batch with n buffers of the current size, or null when the pool is exhausted.
  Batch* acquireBatch(int n);
  size_t bufferSize() const { return bufferSize_.load(); }
  void updateBufferSize();

 private:
  void applyLocked(ConfigChange& c, std::vector<std::shared_ptr<PeerImpl>>& started);
  void removePeerLocked(std::shared_ptr<PeerImpl> p);
  void tunLoop();
  void tunLoopWhole(size_t wholeSize);
  void receiveLoop();
  void workerLoop();
  void handshakeLoop();
  void timerLoop();
  void routeOutbound(Batch* b);
  void processHandshake(HandshakeItem& item);
  void queueHandshake(const Classified& c, std::span<const uint8_t> datagram, const os::Endpoint& from);
  void sendCookieReply(const HandshakeItem& item, uint32_t senderIndex);
  bool underLoad(Nanos now);

  std::mutex stateMu_;  // up/down/close/bind changes
  std::condition_variable stateCv_;
  std::atomic<bool> up_{false};
  std::atomic<bool> closed_{false};
  uint16_t listenPort_ = 0;   // configured
  uint16_t boundPort_ = 0;    // actual while up
  uint32_t fwmark_ = 0;
  uint64_t bindGen_ = 0;
  std::thread receiver_;

  std::mutex hsQueueMu_;
  std::condition_variable hsQueueCv_;
  std::vector<HandshakeItem> hsItems_;
  size_t hsHead_ = 0, hsCount_ = 0;
  size_t underLoadThreshold_;
  std::atomic<int64_t> lastUnderLoad_{INT64_MIN / 2};
  HandshakeLimiter limiter_;  // only the handshake thread asks it

  std::mutex timerMu_;
  std::condition_variable timerCv_;
  uint64_t timerGen_ = 0;
  Nanos timerWake_ = Nanos::max();  // when the sleeping timer thread wakes; max while it runs

  std::vector<std::thread> threads_;
  std::thread tunThread_;
  std::atomic<size_t> bufferSize_{kMinBufferSize};
  std::shared_mutex bindMu_;  // sends share it; open and close take it whole
};

std::unique_ptr<Device> createDeviceWith(std::unique_ptr<os::TunDevice> tun, std::unique_ptr<os::UdpBind> bind,
                                         Logger errorLog, const DeviceOptions& opt);

template <class F>
void PeerImpl::withTimers(F&& fn) {
  Nanos before, after;
  {
    std::lock_guard lk(timersMu);
    before = timers.nextDeadline();
    fn(timers);
    after = timers.nextDeadline();
  }
  if (after < before) dev.kickTimers(after);
}

}  // namespace wg
