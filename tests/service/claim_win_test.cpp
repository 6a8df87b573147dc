// Wine keeps no owner or access list on files (every file belongs to the Wine user, and what we set
// is not stored), so these tests check the Windows calls and the decisions; the ownership rules
// themselves run against real owners in the Linux build.
#include <gtest/gtest.h>
#include <windows.h>

#include "os/dns_cache.h"
#include "os/file.h"
#include "os/service_dir.h"
#include "os/store.h"
#include "os/win/utf.h"
#include "program/service/secret.h"
#include "tests/support/temp_dir.h"

namespace {

TEST(ClaimServiceDir, UserOwnedDirectoryIsMovedAside) {
  testing_support::TempDir root;
  std::string dir = root.file("Kvarnel");
  ASSERT_FALSE(os::makeDirs(dir));
  ASSERT_FALSE(os::writeFileWhole(os::joinPath(dir, "session.json"), "{}"));
  auto owner = os::dirOwner(dir);
  ASSERT_TRUE(owner.ok()) << owner.err.message();
  ASSERT_EQ(owner->rfind("S-1-5-21-", 0), 0u) << *owner;  // an ordinary user's account

  std::string moved = program::claimServiceDir(dir, 1767225600);
  EXPECT_EQ(moved, dir + ".foreign-1767225600");
  EXPECT_TRUE(os::fileExists(os::joinPath(moved, "session.json")));
  EXPECT_TRUE(os::fileExists(dir));
  EXPECT_FALSE(os::fileExists(os::joinPath(dir, "session.json")));
  EXPECT_FALSE(os::protectServiceDir(dir));
}

// A link planted at the service directory's place is judged by its own owner and moved or removed
// as a link: what it points to keeps its files.
TEST(ClaimServiceDir, PlantedLinkIsNotFollowed) {
  testing_support::TempDir root;
  std::string target = root.file("elsewhere"), dir = root.file("Kvarnel");
  ASSERT_FALSE(os::makeDirs(target));
  ASSERT_FALSE(os::writeFileWhole(os::joinPath(target, "keep"), "x"));
  if (!CreateSymbolicLinkW(os::win::widen(dir).c_str(), os::win::widen(target).c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY)) {
    GTEST_SKIP() << "no directory links here: error " << GetLastError();
  }
  if (GetFileAttributesW(os::win::widen(dir).c_str()) == INVALID_FILE_ATTRIBUTES) {
    GTEST_SKIP() << "directory links made here do not resolve (Wine)";
  }
  auto linkOwner = os::dirOwner(dir);
  ASSERT_TRUE(linkOwner.ok()) << linkOwner.err.message() << " attrs " << GetFileAttributesW(os::win::widen(dir).c_str());
  std::string moved = program::claimServiceDir(dir, 1767225602);
  EXPECT_EQ(moved, dir + ".foreign-1767225602");
  EXPECT_TRUE(os::fileExists(os::joinPath(target, "keep")));
  EXPECT_FALSE(os::fileExists(os::joinPath(dir, "keep")));
  ASSERT_FALSE(os::removeTree(moved));
  EXPECT_TRUE(os::fileExists(os::joinPath(target, "keep"))) << "removing the link removed its target's files";
  EXPECT_FALSE(os::fileExists(moved));
}

TEST(ClaimServiceDir, MissingDirectoryIsMade) {
  testing_support::TempDir root;
  std::string dir = root.file("Kvarnel");
  EXPECT_EQ(program::claimServiceDir(dir, 1767225600), "");
  EXPECT_TRUE(os::fileExists(dir));
  EXPECT_FALSE(os::dirOwner(root.file("absent")).ok());
}

TEST(ClaimServiceDir, TrustedOwners) {
  struct Case {
    const char* sid;
    bool trusted;
  } cases[] = {{"S-1-5-18", true}, {"S-1-5-32-544", true}, {"S-1-5-32-545", false},
               {"S-1-5-21-0-0-0-1000", false}, {"S-1-5-19", false}, {"", false}};
  for (auto& c : cases) EXPECT_EQ(os::trustedOwner(c.sid), c.trusted) << c.sid;
}

TEST(ServiceDir, UnderProgramData) {
  std::string d = os::serviceDir();
  EXPECT_GT(d.size(), 8u);
  EXPECT_EQ(d.substr(d.size() - 8), "\\Kvarnel");
  EXPECT_EQ(d.find("\\\\"), std::string::npos);
}

// dnsapi.dll is loaded at run time and its undocumented flush found and called.
TEST(ResolverCache, FlushIsFoundAndCalled) {
  EXPECT_TRUE(os::flushResolverCache());
  EXPECT_TRUE(os::flushResolverCache());
}

}  // namespace
