#pragma once
// The Noise_IKpsk2 handshake of WireGuard: building and consuming the initiation and the response,
// and deriving the transport keys. Pure computation over the state passed in; the caller supplies
// locking, indices and the type values carried on the wire.
#include <cstdint>
#include <span>

#include "wg/constants.h"
#include "crypto/crypto.h"

namespace wg::noise {

using crypto::Key;

// Message layouts (offsets in bytes).
namespace init {
inline constexpr size_t kSender = 4, kEphemeral = 8, kStatic = 40, kTimestamp = 88, kMac1 = 116, kMac2 = 132;
}
namespace resp {
inline constexpr size_t kSender = 4, kReceiver = 8, kEphemeral = 12, kEmpty = 44, kMac1 = 60, kMac2 = 76;
}
namespace cookie {
inline constexpr size_t kReceiver = 4, kNonce = 8, kCookie = 32;
}
namespace data {
inline constexpr size_t kReceiver = 4, kCounter = 8;
}

struct Identity {
  Key privateKey{};
  Key publicKey{};
  bool set = false;
};

enum class State { Zeroed, InitiationCreated, InitiationConsumed, ResponseCreated, ResponseConsumed };

// One peer's handshake. remoteStatic, presharedKey and the precomputed static-static secret stay
// for the peer's life; the rest is wiped after the keys are derived.
struct Handshake {
  State state = State::Zeroed;
  Key remoteStatic{};
  Key presharedKey{};
  Key staticStatic{};  // DH(our static, their static)
  bool staticStaticOk = false;
  Key hash{};
  Key chainKey{};
  Key localEphemeral{};
  Key remoteEphemeral{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  uint8_t latestTimestamp[12]{};
  Nanos lastInitiationConsumption{INT64_MIN / 2};

  // Recomputes the static-static secret after either static key changed.
  void precompute(const Identity& local);
  // Forgets the session in progress (not the keys that identify the peer).
  void clearSession();
};

// TAI64N of a Unix time, with the nanoseconds rounded down so it does not expose fine timing.
void tai64n(uint8_t out[12], int64_t unixNanos);

// Writes the 148-byte initiation without its MACs.
bool createInitiation(const Identity& local, Handshake& hs, uint32_t type, uint32_t localIndex,
                      const uint8_t timestamp[12], uint8_t out[148]);

// The first half of consuming an initiation: who sent it (before any peer is known).
struct InitiationScan {
  Key hash{};
  Key chainKey{};
  Key remoteEphemeral{};
  Key remoteStatic{};
  ~InitiationScan();
};
bool scanInitiation(const Identity& local, const uint8_t msg[148], InitiationScan& scan);
// The second half, with that peer's handshake: checks the timestamp (newer than any before) and
// the flood limit, then stores the session. now is the monotonic time.
bool acceptInitiation(Handshake& hs, const InitiationScan& scan, const uint8_t msg[148], Nanos now);

// Writes the 92-byte response without its MACs, for an accepted initiation.
bool createResponse(Handshake& hs, uint32_t type, uint32_t localIndex, uint8_t out[92]);
// Consumes a response to our initiation; nothing changes when it fails.
bool consumeResponse(const Identity& local, Handshake& hs, const uint8_t msg[92]);

// The transport keys of a finished handshake; the session state is wiped afterwards.
struct SessionKeys {
  Key send{};
  Key receive{};
  uint32_t localIndex = 0;
  uint32_t remoteIndex = 0;
  bool initiator = false;
};
bool deriveKeys(Handshake& hs, SessionKeys& out);

}  // namespace wg::noise
