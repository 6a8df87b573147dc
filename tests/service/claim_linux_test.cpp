#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "client/log.h"
#include "os/file.h"
#include "os/store.h"
#include "program/service/secret.h"
#include "program/service/host.h"
#include "tests/support/temp_dir.h"

namespace {

struct stat statOf(const std::string& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st;
}

TEST(ClaimServiceDir, ForeignTrustedMissingAndStuck) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  struct Case {
    const char* name;
    bool exists;
    uid_t owner;
    bool asideTaken;  // the .foreign- name is occupied, so the move fails
    bool moved;
    bool keptFile;
  } cases[] = {
      {"foreign", true, 4321, false, true, false},
      {"trusted", true, 0, false, false, true},
      {"missing", false, 0, false, false, false},
      {"foreign, cannot move", true, 4321, true, false, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing_support::TempDir root;
    std::string dir = root.file("Kvarnel");
    if (c.exists) {
      ASSERT_FALSE(os::makeDirs(dir));
      ASSERT_FALSE(os::writeFileWhole(os::joinPath(dir, "session.json"), "{}"));
      ASSERT_EQ(::chmod(dir.c_str(), 0777), 0);
      ASSERT_EQ(::chown(dir.c_str(), c.owner, c.owner), 0);
    }
    std::string aside = dir + ".foreign-1767225600";
    if (c.asideTaken) {
      ASSERT_FALSE(os::makeDirs(aside));
      ASSERT_FALSE(os::writeFileWhole(os::joinPath(aside, "x"), "x"));
    }
    std::string moved = program::claimServiceDir(dir, 1767225600);
    EXPECT_EQ(moved, c.moved ? aside : "");
    auto st = statOf(dir);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    EXPECT_EQ(os::fileExists(os::joinPath(dir, "session.json")), c.keptFile);
    if (c.moved) {
      EXPECT_TRUE(os::fileExists(os::joinPath(aside, "session.json")));
      EXPECT_EQ(statOf(aside).st_uid, c.owner);
    }
  }
}

// A user plants a link at the service directory's place, pointing at a directory of root's: the
// link is moved aside, and what it points to is neither touched nor given a new access list.
TEST(ClaimServiceDir, PlantedLinkIsMovedNotFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a link away";
  testing_support::TempDir root;
  std::string target = root.file("system-dir"), dir = root.file("Kvarnel");
  ASSERT_FALSE(os::makeDirs(target));
  ASSERT_EQ(::chmod(target.c_str(), 0755), 0);
  ASSERT_FALSE(os::writeFileWhole(os::joinPath(target, "keep"), "x"));
  ASSERT_EQ(::symlink(target.c_str(), dir.c_str()), 0);
  ASSERT_EQ(::lchown(dir.c_str(), 4321, 4321), 0);

  EXPECT_EQ(program::claimServiceDir(dir, 1767225602), dir + ".foreign-1767225602");
  auto st = statOf(dir);
  EXPECT_TRUE(S_ISDIR(st.st_mode)) << "a real directory takes the link's place";
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  EXPECT_TRUE(os::fileExists(os::joinPath(target, "keep")));
  EXPECT_EQ(statOf(target).st_mode & 07777, 0755u);

  // Removing a link removes only the link.
  ASSERT_FALSE(os::removeTree(dir + ".foreign-1767225602"));
  EXPECT_TRUE(os::fileExists(os::joinPath(target, "keep")));
}

TEST(ClaimServiceDir, MoveIsLogged) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a directory away";
  testing_support::TempDir root;
  std::string dir = root.file("Kvarnel");
  ASSERT_FALSE(os::makeDirs(dir));
  ASSERT_EQ(::chown(dir.c_str(), 4321, 4321), 0);
  std::string moved = program::openServiceDir(dir, 1767225601);
  EXPECT_EQ(moved, dir + ".foreign-1767225601");
  auto log = os::readFile(os::joinPath(dir, "vpn.log"));
  client::SetLog("");
  ASSERT_TRUE(log.ok());
  EXPECT_NE(log->find(" svc.dir foreign owner, moved to " + moved + "\n"), std::string::npos) << *log;
}

}  // namespace
