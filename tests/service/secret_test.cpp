#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <thread>

#include "client/settings.h"
#include "os/file.h"
#include "os/store.h"
#include "program/service/secret.h"
#include "tests/service/spawn.h"
#include "tests/support/temp_dir.h"
#ifndef _WIN32
#include "os/linux/machine_key.h"
#endif

namespace {

using testing_support::TempDir;

// Each test seals with its own machine key on Linux; Windows has one machine key.
class Secret : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef _WIN32
    os::setMachineKeyFile(keys.file("machine.key"));
#endif
    path = program::secretPath(dir.path());
  }
  TempDir keys, dir;
  std::string path;
};

TEST_F(Secret, CipherRoundTripAndRefusals) {
  auto sealed = program::dpapi("s3cr3t-bytes", true);
  ASSERT_TRUE(sealed.ok()) << sealed.err.message();
  EXPECT_EQ(sealed->find("s3cr3t"), std::string::npos);
  auto plain = program::dpapi(*sealed, false);
  ASSERT_TRUE(plain.ok()) << plain.err.message();
  EXPECT_EQ(*plain, "s3cr3t-bytes");

  EXPECT_TRUE(program::dpapi("", true).err.is("empty"));
  EXPECT_TRUE(program::dpapi("", false).err.is("empty"));

#ifndef _WIN32
  // Wine's data protection does not check integrity the way Windows does; the stand-in must.
  for (size_t at : {size_t(0), size_t(7), sealed->size() / 2, sealed->size() - 1}) {
    std::string flipped = *sealed;
    flipped[at] ^= 0x20;
    EXPECT_FALSE(program::dpapi(flipped, false).ok()) << "byte " << at;
  }
  EXPECT_FALSE(program::dpapi(sealed->substr(0, sealed->size() - 1), false).ok());
#endif

  // The entropy takes part: a blob sealed with another value does not open.
  std::string saved = client::settings().dpapiEntropy;
  ASSERT_EQ(saved.size(), 22u);
  client::settings().dpapiEntropy = "another-entropy-value1";
  EXPECT_FALSE(program::dpapi(*sealed, false).ok());
  client::settings().dpapiEntropy = saved;
}

TEST_F(Secret, WriteOnce) {
  auto none = program::readSecret(path);
  ASSERT_TRUE(none.ok()) << none.err.message();
  EXPECT_EQ(*none, "");
  EXPECT_TRUE(program::writeSecret(path, "").is("empty"));
  EXPECT_FALSE(os::fileExists(path));

  ASSERT_FALSE(program::writeSecret(path, "dev-secret-1"));
  auto stored = os::readFile(path);
  ASSERT_TRUE(stored.ok());
  EXPECT_EQ(stored->find("dev-secret-1"), std::string::npos) << "stored in the clear";
  EXPECT_EQ(*program::readSecret(path), "dev-secret-1");

  // The same secret again: success, and the sealed bytes (random each time) are untouched.
  EXPECT_FALSE(program::writeSecret(path, "dev-secret-1"));
  EXPECT_EQ(*os::readFile(path), *stored);
  EXPECT_TRUE(program::writeSecret(path, "dev-secret-2").is("exists"));
  EXPECT_EQ(*os::readFile(path), *stored);
  EXPECT_EQ(*program::readSecret(path), "dev-secret-1");

  // No temporary file is left beside it.
  std::vector<std::string> names;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"device.key"});
}

TEST_F(Secret, StoredTextIsTrimmed) {
  auto sealed = program::dpapi("  padded-secret \r\n", true);
  ASSERT_TRUE(sealed.ok());
  ASSERT_FALSE(os::createNew(path, *sealed));
  EXPECT_EQ(*program::readSecret(path), "padded-secret");
  EXPECT_FALSE(program::writeSecret(path, "padded-secret"));
  EXPECT_TRUE(program::writeSecret(path, "other").is("exists"));
}

// Reading trims, so writing judges the trimmed text: a blank secret stores nothing (it would read
// as none and block every later write), and a padded one succeeds and reads back trimmed.
TEST_F(Secret, BlankOrPaddedSecretOnWrite) {
  EXPECT_TRUE(program::writeSecret(path, " \r\n\t").is("empty"));
  EXPECT_FALSE(os::fileExists(path));
  ASSERT_FALSE(program::writeSecret(path, "\tpadded-secret\n"));
  EXPECT_EQ(*program::readSecret(path), "padded-secret");
  EXPECT_FALSE(program::writeSecret(path, "padded-secret"));
  EXPECT_TRUE(program::writeSecret(path, "other").is("exists"));
}

TEST_F(Secret, UndecryptableFileIsNeverOverwritten) {
  // Like a file copied from another machine: present, but it does not open here.
  std::string foreign = "kvdp1 not a blob of this machine at all, 0123456789abcdef";
  ASSERT_FALSE(os::createNew(path, foreign));
  EXPECT_FALSE(program::readSecret(path).ok());
  EXPECT_TRUE(program::writeSecret(path, "fresh-secret"));
  EXPECT_EQ(*os::readFile(path), foreign);
}

TEST_F(Secret, LeftoverTemporaryFileDoesNotBlock) {
  ASSERT_FALSE(os::createNew(path + ".00112233445566ff.tmp", "half"));
  EXPECT_FALSE(program::writeSecret(path, "after-crash"));
  EXPECT_EQ(*program::readSecret(path), "after-crash");
}

#ifndef _WIN32
TEST_F(Secret, AnotherMachineKeyCannotOpen) {
  ASSERT_FALSE(program::writeSecret(path, "bound-to-this-machine"));
  TempDir other;
  os::setMachineKeyFile(other.file("machine.key"));
  EXPECT_FALSE(program::readSecret(path).ok());
  EXPECT_TRUE(program::writeSecret(path, "bound-to-this-machine"));
}
#endif

// Processes racing for the same empty store: exactly one secret ends up stored, its writer is
// the only one told success, and every other writer fails.
TEST_F(Secret, RacingProcessesKeepOneSecret) {
  constexpr int kWriters = 6;
  for (int round = 0; round < 3; ++round) {
    std::string target = path + "-" + std::to_string(round);
    std::string go = dir.file("go-" + std::to_string(round));
    std::vector<long long> kids;
    for (int i = 0; i < kWriters; ++i) {
      std::vector<std::string> args{"--kv-secret-child", target, "secret-" + std::to_string(i), go};
#ifndef _WIN32
      args.push_back(os::machineKeyFile());
#endif
      kids.push_back(service_test::spawnSelf(args));
      if (kids.back() <= 0) (void)os::writeFileWhole(go, "go");  // let the started writers end
      ASSERT_GT(kids.back(), 0) << "writer " << i << " did not start";
    }
    ASSERT_FALSE(os::writeFileWhole(go, "go"));
    std::vector<int> codes;
    for (auto k : kids) codes.push_back(service_test::waitChild(k));
    int winners = 0, winner = -1;
    for (int i = 0; i < kWriters; ++i) {
      EXPECT_TRUE(codes[i] == 0 || codes[i] == 3 || codes[i] == 4) << "writer " << i << " exit " << codes[i];
      if (codes[i] == 0) ++winners, winner = i;
    }
    ASSERT_EQ(winners, 1) << "round " << round;
    auto stored = program::readSecret(target);
    ASSERT_TRUE(stored.ok());
    EXPECT_EQ(*stored, "secret-" + std::to_string(winner));
  }
}

TEST(DeviceID, FromMachineGuid) {
  struct Case {
    const char* guid;
    const char* id;
  } cases[] = {
      {"5a0b9c3e-1f2d-4e6a-8b7c-0d1e2f3a4b5c", "w-6b99f4c2015dfa0364e22fb679090e18"},
      {"5A0B9C3E-1F2D-4E6A-8B7C-0D1E2F3A4B5C ", "w-6b99f4c2015dfa0364e22fb679090e18"},
      {"\t 5a0B9c3E-1f2d-4E6a-8b7c-0d1e2f3a4b5C\r\n", "w-6b99f4c2015dfa0364e22fb679090e18"},
      {"00000000-0000-0000-0000-000000000000", "w-6c5ff768580b2011c48b96665595971b"},
      {"", ""},
      {"   ", ""},
  };
  for (auto& c : cases) EXPECT_EQ(program::deviceIDFrom(c.guid), c.id) << "[" << c.guid << "]";
}

TEST(DeviceID, ThisMachine) {
  std::string id = program::machineID();
  EXPECT_TRUE(std::regex_match(id, std::regex("w-[0-9a-f]{32}"))) << id;
  EXPECT_EQ(program::machineID(), id);
}

}  // namespace

// Child mode of RacingProcessesKeepOneSecret: waits for the go file, then writes its secret.
// Exit 0 stored, 3 "exists", 4 any other failure.
int secretChild(int argc, char** argv) {
  if (argc < 5) return 9;
#ifndef _WIN32
  if (argc > 5) os::setMachineKeyFile(argv[5]);
#endif
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!os::fileExists(argv[4])) {
    if (std::chrono::steady_clock::now() > deadline) return 8;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto e = program::writeSecret(argv[2], argv[3]);
  if (!e) return 0;
  return e.is("exists") ? 3 : 4;
}
