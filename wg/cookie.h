#pragma once
// MAC1, MAC2 and cookie replies: every handshake message carries MAC1 keyed by the receiver's
// public key; under load a responder answers with an encrypted cookie bound to the sender's
// address, and only messages whose MAC2 proves that cookie are processed.
#include <cstdint>
#include <mutex>
#include <span>

#include "os/udp.h"
#include "wg/constants.h"
#include "crypto/crypto.h"

namespace wg {

// The responder side, one per device (keys from our own public key).
class CookieChecker {
 public:
  void setPublicKey(const crypto::Key& ours);
  // msg is the whole message (without padding), MACs in its last 32 bytes.
  bool checkMac1(std::span<const uint8_t> msg) const;
  bool checkMac2(std::span<const uint8_t> msg, const os::Endpoint& from, Nanos now);
  // A 64-byte cookie reply to msg, addressed to its sender index.
  void createReply(uint8_t out[64], uint32_t type, std::span<const uint8_t> msg, uint32_t senderIndex,
                   const os::Endpoint& from, Nanos now);

 private:
  void cookieFor(uint8_t out[16], const os::Endpoint& from, Nanos now);

  mutable std::mutex mu_;
  crypto::Key mac1Key_{};
  crypto::Key cookieKey_{};
  crypto::Key secret_{};
  Nanos secretBorn_{INT64_MIN / 2};
};

// The initiator side, one per peer (keys from the peer's public key).
class CookieGenerator {
 public:
  void setPeerKey(const crypto::Key& theirs);
  // Fills MAC1 and MAC2 (zero without a fresh cookie) of an outgoing message.
  void addMacs(std::span<uint8_t> msg, Nanos now);
  // Takes the cookie from a reply to the last message we sent; false when it does not open.
  bool consumeReply(const uint8_t reply[64], Nanos now);

 private:
  std::mutex mu_;
  crypto::Key mac1Key_{};
  crypto::Key cookieKey_{};
  uint8_t cookie_[16]{};
  Nanos cookieBorn_{INT64_MIN / 2};
  bool haveCookie_ = false;
  uint8_t lastMac1_[16]{};
  bool lastMac1Valid_ = false;
};

}  // namespace wg
