#include "wg/noise.h"

#include <gtest/gtest.h>

#include <cstring>

namespace {

using namespace std::chrono_literals;

wg::noise::Identity identity() {
  wg::noise::Identity id;
  crypto::randomBytes(id.privateKey);
  crypto::clampScalar(id.privateKey.data());
  crypto::x25519Base(id.publicKey.data(), id.privateKey.data());
  id.set = true;
  return id;
}

struct Pair {
  wg::noise::Identity a = identity(), b = identity();
  wg::noise::Handshake atB, btA;  // a's view of b, b's view of a
  Pair(const crypto::Key& pskA = {}, const crypto::Key& pskB = {}) {
    atB.remoteStatic = b.publicKey;
    atB.presharedKey = pskA;
    atB.precompute(a);
    btA.remoteStatic = a.publicKey;
    btA.presharedKey = pskB;
    btA.precompute(b);
  }
};

void timestamp(uint8_t ts[12], int64_t secs) { wg::noise::tai64n(ts, secs * 1'000'000'000); }

TEST(Noise, BothSidesDeriveCrossedKeys) {
  Pair p;
  uint8_t init[148], resp[92], ts[12];
  timestamp(ts, 1'700'000'000);
  ASSERT_TRUE(wg::noise::createInitiation(p.a, p.atB, 1, 0x11111111, ts, init));
  EXPECT_EQ(static_cast<uint32_t>(init[0] | init[1] << 8 | init[2] << 16 | init[3] << 24), 1u);

  wg::noise::InitiationScan scan;
  ASSERT_TRUE(wg::noise::scanInitiation(p.b, init, scan));
  EXPECT_EQ(scan.remoteStatic, p.a.publicKey);
  ASSERT_TRUE(wg::noise::acceptInitiation(p.btA, scan, init, 100s));
  ASSERT_TRUE(wg::noise::createResponse(p.btA, 2, 0x22222222, resp));
  ASSERT_TRUE(wg::noise::consumeResponse(p.a, p.atB, resp));

  wg::noise::SessionKeys ka, kb;
  ASSERT_TRUE(wg::noise::deriveKeys(p.atB, ka));
  ASSERT_TRUE(wg::noise::deriveKeys(p.btA, kb));
  EXPECT_TRUE(ka.initiator);
  EXPECT_FALSE(kb.initiator);
  EXPECT_EQ(ka.send, kb.receive);
  EXPECT_EQ(ka.receive, kb.send);
  EXPECT_NE(ka.send, ka.receive);
  EXPECT_EQ(ka.localIndex, 0x11111111u);
  EXPECT_EQ(ka.remoteIndex, 0x22222222u);
  EXPECT_EQ(kb.remoteIndex, 0x11111111u);
  // Deriving wipes the session: a second derive has nothing to work on.
  EXPECT_FALSE(wg::noise::deriveKeys(p.atB, ka));
}

TEST(Noise, ReplayedOrOlderInitiationIsRefused) {
  Pair p;
  uint8_t first[148], older[148], ts[12];
  timestamp(ts, 1'700'000'100);
  ASSERT_TRUE(wg::noise::createInitiation(p.a, p.atB, 1, 1, ts, first));
  timestamp(ts, 1'700'000'050);
  ASSERT_TRUE(wg::noise::createInitiation(p.a, p.atB, 1, 2, ts, older));
  wg::noise::InitiationScan scan;
  ASSERT_TRUE(wg::noise::scanInitiation(p.b, first, scan));
  ASSERT_TRUE(wg::noise::acceptInitiation(p.btA, scan, first, 100s));
  EXPECT_FALSE(wg::noise::acceptInitiation(p.btA, scan, first, 200s));  // same timestamp again
  wg::noise::InitiationScan scan2;
  ASSERT_TRUE(wg::noise::scanInitiation(p.b, older, scan2));
  EXPECT_FALSE(wg::noise::acceptInitiation(p.btA, scan2, older, 300s));
}

TEST(Noise, FloodOfFreshInitiationsIsLimited) {
  Pair p;
  uint8_t m1[148], m2[148], ts[12];
  timestamp(ts, 1'700'000'100);
  ASSERT_TRUE(wg::noise::createInitiation(p.a, p.atB, 1, 1, ts, m1));
  timestamp(ts, 1'700'000'101);
  ASSERT_TRUE(wg::noise::createInitiation(p.a, p.atB, 1, 2, ts, m2));
  wg::noise::InitiationScan s1, s2;
  ASSERT_TRUE(wg::noise::scanInitiation(p.b, m1, s1));
  ASSERT_TRUE(wg::noise::scanInitiation(p.b, m2, s2));
  ASSERT_TRUE(wg::noise::acceptInitiation(p.btA, s1, m1, 100s));
  EXPECT_FALSE(wg::noise::acceptInitiation(p.btA, s2, m2, 100s + 5ms));
  EXPECT_TRUE(wg::noise::acceptInitiation(p.btA, s2, m2, 100s + 25ms));
}

TEST(Noise, WrongKeysOrTamperingFail) {
  uint8_t ts[12];
  timestamp(ts, 1'700'000'000);
  {  // an initiation for someone else does not open
    Pair p;
    wg::noise::Identity other = identity();
    uint8_t init[148];
    ASSERT_TRUE(wg::noise::createInitiation(p.a, p.atB, 1, 1, ts, init));
    wg::noise::InitiationScan scan;
    EXPECT_FALSE(wg::noise::scanInitiation(other, init, scan));
  }
  {  // different preshared keys: the response does not verify, and the initiator's state survives
    crypto::Key psk{};
    psk[0] = 1;
    Pair p(psk, {});
    uint8_t init[148], resp[92];
    ASSERT_TRUE(wg::noise::createInitiation(p.a, p.atB, 1, 1, ts, init));
    wg::noise::InitiationScan scan;
    ASSERT_TRUE(wg::noise::scanInitiation(p.b, init, scan));
    ASSERT_TRUE(wg::noise::acceptInitiation(p.btA, scan, init, 100s));
    ASSERT_TRUE(wg::noise::createResponse(p.btA, 2, 2, resp));
    EXPECT_FALSE(wg::noise::consumeResponse(p.a, p.atB, resp));
    EXPECT_EQ(p.atB.state, wg::noise::State::InitiationCreated);
  }
  {  // a flipped bit anywhere in the encrypted parts fails
    for (size_t at : {8u, 40u, 90u, 120u}) {
      Pair p;
      uint8_t init[148];
      ASSERT_TRUE(wg::noise::createInitiation(p.a, p.atB, 1, 1, ts, init));
      init[at] ^= 1;
      wg::noise::InitiationScan scan;
      bool ok = wg::noise::scanInitiation(p.b, init, scan) && wg::noise::acceptInitiation(p.btA, scan, init, 100s);
      EXPECT_EQ(ok, at >= 116) << at;  // the MAC fields are not the handshake's concern
    }
  }
}

}  // namespace
