// The self-update's manifest, link checks and download against the provider simulator over real
// TLS (libcurl natively, WinHTTP under Wine).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <span>
#include <thread>
#include <string>
#include <vector>

#include "base/encoding.h"
#include "base/text.h"
#include "client/log.h"
#include "client/settings.h"
#include "client/update/update.h"
#include "crypto/crypto.h"
#include "os/file.h"
#include "os/file_stream.h"
#include "program/install/update_run.h"
#include "tests/account/provider.h"
#include "tests/support/temp_dir.h"

namespace client {
namespace {

using nlohmann::json;
using testing_support::Provider;

// The SHA-256 of N copies of C, computed piece by piece.
std::string fillHash(int64_t n, char c) {
  crypto::Sha256 h;
  std::vector<uint8_t> piece(1 << 20, static_cast<uint8_t>(c));
  while (n > 0) {
    size_t k = static_cast<size_t>(std::min<int64_t>(n, static_cast<int64_t>(piece.size())));
    h.update(std::span<const uint8_t>(piece.data(), k));
    n -= static_cast<int64_t>(k);
  }
  auto d = h.final();
  return base::hexEncode(d);
}

struct SiteSettings {
  Settings saved = settings();
  std::string savedName = updateSiteName();
  ~SiteSettings() {
    settings() = saved;
    updateSiteName() = savedName;
  }
};

TEST(UpdateLinks, OnlyHttpsLinksToTheSiteAndItsTwoFileNames) {
  SiteSettings keep;
  setSiteURL("https://kvarnel.example");
  updateSiteName() = "кварнел.рф";
  struct Case {
    const char* url;
    bool update, file;
  } cases[] = {
      {"https://kvarnel.example/windows-update.json", true, false},
      {"https://KVARNEL.example:443/Ormesk-windows-amd64.exe", true, true},
      {"https://kvarnel.example/Ormesk-windows-arm64.exe", true, true},
      {"https://кварнел.рф/Ormesk-windows-amd64.exe", true, true},
      {"http://kvarnel.example/Ormesk-windows-amd64.exe", false, false},
      {"https://other.example/Ormesk-windows-amd64.exe", false, false},
      {"https://kvarnel.example.other.example/Ormesk-windows-amd64.exe", false, false},
      {"https://kvarnel.example:8443/Ormesk-windows-amd64.exe", false, false},
      {"https://user@kvarnel.example/Ormesk-windows-amd64.exe", false, false},
      {"https://kvarnel.example/Ormesk-windows-amd64.exe?x=1", true, false},
      {"https://kvarnel.example/Ormesk-windows-amd64.exe#top", true, false},
      {"https://kvarnel.example/Ormesk-windows-x86.exe", true, false},
      {"https://kvarnel.example/files/Ormesk-windows-amd64.exe", true, false},
      {"https://kvarnel.example/Ormesk-windows-amd64%2Eexe", true, false},
      {"not a url", false, false},
      {"", false, false},
  };
  for (auto& c : cases) {
    EXPECT_EQ(!checkUpdateLink(c.url), c.update) << c.url;
    auto e = checkFileLink(c.url);
    EXPECT_EQ(!e, c.file) << c.url;
    if (e) {
      EXPECT_EQ(e.message(), kUpdateBadLink);
    }
  }
}

TEST(UpdateHash, SameDigestInAnyCaseWithSpacesOnlyAtFullLength) {
  std::string lower = fillHash(3, 'a');
  std::string upper = base::toLower(lower);
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  EXPECT_TRUE(SameSHA256(lower, "  " + upper + "\n"));
  EXPECT_FALSE(SameSHA256(lower, upper.substr(2)));
  EXPECT_FALSE(SameSHA256(lower.substr(2), upper.substr(2)));
  EXPECT_FALSE(SameSHA256(lower, fillHash(4, 'a')));
  EXPECT_FALSE(SameSHA256(lower, std::string(64, 'g')));
  EXPECT_FALSE(SameSHA256("", ""));
}

TEST(UpdateText, EachErrorItsMessage) {
  SiteSettings keep;
  updateSiteName() = "кварнел.рф";
  EXPECT_EQ(updateText(base::fail(kUpdateHash)),
            "Скачанный файл не совпал с контрольной суммой на сайте, поэтому он не запущен и удалён. Попробуйте позже или "
            "скачайте программу на кварнел.рф.");
  EXPECT_EQ(updateText(base::fail(kUpdateNotNewer)), "На сайте пока нет новой версии. Попробуйте позже.");
  for (const char* e : {kUpdateBadLink, kUpdateNoFile})
    EXPECT_EQ(updateText(base::fail(e)), "Сайт отдал неверную ссылку на обновление. Попробуйте позже.");
  for (const char* e : {kUpdateTooLarge, kUpdateBadManifest, "update: status 404", "timeout"})
    EXPECT_EQ(updateText(base::fail(e)), "Не удалось скачать обновление. Проверьте интернет и попробуйте ещё раз.");
}

struct Update : ::testing::Test {
  Provider* sim = nullptr;
  testing_support::TempDir dir;
  SiteSettings keep;

  void SetUp() override {
    sim = &Provider::get();
    setSiteURL(sim->url());
    SetLog(dir.path());
  }
  std::string url(const std::string& path) { return sim->url() + path; }
  std::string fileURL() { return url("/Ormesk-windows-amd64.exe"); }
  json manifest(int build, const std::string& file, const std::string& sha, int64_t size = 0) {
    return {{"build", build}, {"files", {{"amd64", {{"url", file}, {"sha256", sha}, {"size", size}}}}}};
  }
  void serveManifest(const json& m) { sim->set({{"GET /windows-update.json", {{"json", m}}}}); }
  std::string vpnLog() { return os::readFile(dir.file("vpn.log")).value; }
};

TEST_F(Update, NewerBuildGivesTheFileAndTheSameBuildIsRefused) {
  std::string sha = fillHash(10, 'K');
  serveManifest(manifest(87, fileURL(), " " + sha + " ", 10));
  auto o = FetchUpdate(url("/windows-update.json"), "amd64");
  ASSERT_TRUE(o.ok()) << o.err.message();
  EXPECT_EQ(o->url, fileURL());
  EXPECT_EQ(o->sha256, " " + sha + " ");
  EXPECT_EQ(o->size, 10);
  EXPECT_EQ(o->build, 87);
  auto req = sim->requests("GET", "/windows-update.json");
  ASSERT_EQ(req.size(), 1u);
  EXPECT_EQ(req[0]["headers"]["cache-control"], "no-cache");
  EXPECT_NE(req[0]["headers"]["user-agent"].get<std::string>().find("Kvarnel-Windows/86"), std::string::npos);

  serveManifest(manifest(86, fileURL(), sha));
  o = FetchUpdate(url("/windows-update.json"), "amd64");
  EXPECT_EQ(o.err.message(), kUpdateNotNewer);
  EXPECT_EQ(o->build, 86);
}

TEST_F(Update, BadManifestsAreRefusedWithTheirTexts) {
  std::string sha = fillHash(10, 'K');
  std::string other = "https://127.0.0.1" + sim->url().substr(sim->url().rfind(':')) + "/Ormesk-windows-amd64.exe";
  std::string http = "http" + fileURL().substr(5);
  struct Case {
    const char* what;
    json behaviour;
    std::string want;
  } cases[] = {
      {"not json", {{"body", "<html>"}}, kUpdateBadManifest},
      {"too large", {{"size", 70000}}, kUpdateBadManifest},
      {"build as text", {{"json", {{"build", "87"}}}}, kUpdateBadManifest},
      {"build past int", {{"json", [&] {
         auto m = manifest(87, fileURL(), sha);
         m["build"] = 4294967383LL;  // 2^32 + 87
         return m;
       }()}},
       kUpdateBadManifest},
      {"no amd64 file", {{"json", {{"build", 87}, {"files", {{"arm64", {{"url", fileURL()}, {"sha256", sha}}}}}}}}, kUpdateNoFile},
      {"file on another host", {{"json", manifest(87, other, sha)}}, kUpdateBadLink},
      {"file over http", {{"json", manifest(87, http, sha)}}, kUpdateBadLink},
      {"file with a query", {{"json", manifest(87, fileURL() + "?v=87", sha)}}, kUpdateBadLink},
      {"short hash", {{"json", manifest(87, fileURL(), sha.substr(1))}}, kUpdateNoFile},
      {"hash not hex", {{"json", manifest(87, fileURL(), std::string(64, 'z'))}}, kUpdateNoFile},
      {"status 503", {{"status", 503}, {"body", "busy"}}, "update: status 503"},
  };
  for (auto& c : cases) {
    sim->set({{"GET /windows-update.json", c.behaviour}});
    auto o = FetchUpdate(url("/windows-update.json"), "amd64");
    EXPECT_EQ(o.err.message(), c.want) << c.what;
  }
  EXPECT_TRUE(sim->requests("GET", "/Ormesk-windows-amd64.exe").empty()) << "nothing is downloaded";
}

TEST_F(Update, RedirectsAreCheckedAndAtMostTwoFollowed) {
  std::string sha = fillHash(10, 'K');
  std::string port = sim->url().substr(sim->url().rfind(':'));
  sim->set({{"GET /m0", {{"redirect", url("/m1")}}},
            {"GET /m1", {{"redirect", "/m2"}}},
            {"GET /m2", {{"json", manifest(87, fileURL(), sha)}}},
            {"GET /away", {{"redirect", "https://127.0.0.1" + port + "/m2"}}},
            {"GET /r0", {{"redirect", url("/m0")}}}});
  auto two = FetchUpdate(url("/m0"), "amd64");
  EXPECT_TRUE(two.ok()) << two.err.message();
  auto three = FetchUpdate(url("/r0"), "amd64");
  EXPECT_EQ(three.err.message(), kUpdateBadLink);
  auto away = FetchUpdate(url("/away"), "amd64");
  EXPECT_EQ(away.err.message(), kUpdateBadLink);
  EXPECT_TRUE(sim->requests("GET", "/m2").size() == 1u) << "the refused redirects reached nothing";
}

TEST_F(Update, DownloadChecksSizeAndHashAndLeavesNothingHalfDone) {
  std::string target = dir.file("Кварнел.exe");
  ASSERT_FALSE(os::writeFileWhole(target, "installed"));
  std::string sha = fillHash(1000, 'K');
  sim->set({{"GET /Ormesk-windows-amd64.exe", {{"fill", {1000, "K"}}}}});

  // A wrong positive size, a tampered body: refused, the old file stays, no ".part" is left.
  EXPECT_EQ(DownloadUpdate(fileURL(), sha, 999, target).message(), kUpdateHash);
  EXPECT_EQ(DownloadUpdate(fileURL(), fillHash(1000, 'L'), 1000, target).message(), kUpdateHash);
  EXPECT_EQ(os::readFile(target).value, "installed");
  EXPECT_FALSE(os::fileExists(target + ".part"));
  EXPECT_NE(vpnLog().find(" update.hash want=" + fillHash(1000, 'L') + " got=" + sha + " size=1000\n"), std::string::npos)
      << vpnLog();
  EXPECT_EQ(DownloadUpdate(fileURL(), sha.substr(2), 0, target).message(), kUpdateNoFile);
  sim->set({{"GET /Ormesk-windows-amd64.exe", {{"status", 404}, {"body", "gone"}}}});
  EXPECT_EQ(DownloadUpdate(fileURL(), sha, 0, target).message(), "update: status 404");
  EXPECT_EQ(os::readFile(target).value, "installed");

  // Size 0 skips the size comparison; the checked file replaces the old one.
  sim->set({{"GET /Ormesk-windows-amd64.exe", {{"fill", {1000, "K"}}}}});
  std::string upper = sha;
  for (auto& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
  ASSERT_FALSE(DownloadUpdate(fileURL(), " " + upper + " ", 0, target));
  EXPECT_EQ(os::readFile(target).value, std::string(1000, 'K'));
  EXPECT_FALSE(os::fileExists(target + ".part"));
  auto f = os::openFile(target);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(FileSHA256(**f).value, sha);
}

TEST_F(Update, ExactlyTheLimitIsAcceptedAndOneByteMoreRefused) {
  std::string target = dir.file("Кварнел.exe");
  sim->set({{"GET /Ormesk-windows-amd64.exe", {{"fill", {kUpdateMaxBytes + 1, "K"}}}}});
  EXPECT_EQ(DownloadUpdate(fileURL(), fillHash(kUpdateMaxBytes + 1, 'K'), 0, target).message(), kUpdateTooLarge);
  EXPECT_FALSE(os::fileExists(target + ".part"));
  EXPECT_FALSE(os::fileExists(target));

  sim->set({{"GET /Ormesk-windows-amd64.exe", {{"fill", {kUpdateMaxBytes, "K"}}}}});
  ASSERT_FALSE(DownloadUpdate(fileURL(), fillHash(kUpdateMaxBytes, 'K'), kUpdateMaxBytes, target));
  auto f = os::openFile(target);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(FileSHA256(**f).value, fillHash(kUpdateMaxBytes, 'K'));
}

TEST_F(Update, SlowManifestEndsAtTheTimeLimit) {
  sim->set({{"GET /windows-update.json", {{"delay", 25}, {"json", manifest(87, fileURL(), fillHash(1, 'K'))}}}});
  auto o = FetchUpdate(url("/windows-update.json"), "amd64");
  EXPECT_EQ(o.err.message(), "timeout");
}


TEST_F(Update, TheCheckedFileStartsWhileHeldAndATamperedOneIsDeletedUnrun) {
  std::string sha = fillHash(5000, 'K');
  std::string updates = dir.file("update");
  std::vector<std::vector<std::string>> started;
  std::vector<std::string> events;
  program::UpdateRun run;
  run.dir = updates;
  run.releaseInstance = [&] { events.push_back("release"); };
  run.retakeInstance = [&] { events.push_back("retake"); };
  std::string target = os::joinPath(updates, "Кварнел.exe");
  [[maybe_unused]] bool heldAgainstWriting = false;
  run.start = [&](const std::string& exe, const std::vector<std::string>& args) {
    started.push_back(args);
    events.push_back("start " + os::baseName(exe));
#ifdef _WIN32
    // While the new process starts, nobody may change the checked file (Windows share modes).
    heldAgainstWriting = !os::createFile(exe).ok();
#endif
    return base::Error();
  };
  sim->set({{"GET /Ormesk-windows-amd64.exe", {{"fill", {5000, "K"}}}}});

  serveManifest(manifest(87, fileURL(), fillHash(5000, 'L'), 5000));
  EXPECT_EQ(program::downloadAndRun(run).message(), kUpdateHash);
  EXPECT_TRUE(started.empty());
  EXPECT_FALSE(os::fileExists(target));
  EXPECT_FALSE(os::fileExists(target + ".part"));

  serveManifest(manifest(86, fileURL(), sha, 5000));
  EXPECT_EQ(program::downloadAndRun(run).message(), kUpdateNotNewer);
  EXPECT_TRUE(started.empty());

  serveManifest(manifest(87, fileURL(), sha, 5000));
  ASSERT_FALSE(program::downloadAndRun(run));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], (std::vector<std::string>{"--sha256", sha}));
  EXPECT_EQ(events, (std::vector<std::string>{"release", "start Кварнел.exe"}));
#ifdef _WIN32
  EXPECT_TRUE(heldAgainstWriting) << "the file could be rewritten while the new process started";
#endif
  EXPECT_EQ(os::readFile(target).value, std::string(5000, 'K'));
  EXPECT_NE(vpnLog().find(" update.verified build=87 sha256=" + sha + "\n"), std::string::npos) << vpnLog();

  // A file changed on disk after its download was checked: the hash of the held file catches it,
  // and the file is deleted unrun.
  events.clear();
  started.clear();
  run.download = [&](const std::string& u, const std::string& h, int64_t n, const std::string& to,
                     const std::function<bool()>& stop) {
    base::Error e = DownloadUpdate(u, h, n, to, stop);
    if (!e) e = os::writeFileWhole(to, std::string(5000, 'L'));
    return e;
  };
  EXPECT_EQ(program::downloadAndRun(run).message(), kUpdateHash);
  EXPECT_TRUE(started.empty());
  EXPECT_TRUE(events.empty());
  EXPECT_FALSE(os::fileExists(target));
  EXPECT_NE(vpnLog().find(" update.hash.held want=" + sha + " got=" + fillHash(5000, 'L') + "\n"), std::string::npos)
      << vpnLog();
  run.download = {};

  // With the tunnel up, the new build is told to bring it back: the installation stops the
  // service, and without "--resume" the installed copy would come up disconnected.
  started.clear();
  run.tunnelUp = [] { return true; };
  ASSERT_FALSE(program::downloadAndRun(run));
  ASSERT_EQ(started.size(), 1u);
  EXPECT_EQ(started[0], (std::vector<std::string>{"--sha256", sha, "--resume"}));
  run.tunnelUp = {};

  // A start that fails takes the instance lock back.
  events.clear();
  run.start = [](const std::string&, const std::vector<std::string>&) { return base::fail("start: error 2"); };
  EXPECT_EQ(program::downloadAndRun(run).message(), "start: error 2");
  EXPECT_EQ(events, (std::vector<std::string>{"release", "retake"}));
}

// The app is quit during an update: a download that waits for the site ends at once, and a file
// that is already checked is not started behind the user's back.
TEST_F(Update, QuittingEndsTheDownloadAndStartsNothing) {
  std::string sha = fillHash(5000, 'K');
  std::atomic<bool> quit{false};
  std::vector<std::string> events;
  program::UpdateRun run;
  run.dir = dir.file("update");
  run.releaseInstance = [&] { events.push_back("release"); };
  run.start = [&](const std::string&, const std::vector<std::string>&) {
    events.push_back("start");
    return base::Error();
  };
  run.cancelled = [&] { return quit.load(); };
  std::string target = os::joinPath(run.dir, "Кварнел.exe");
  serveManifest(manifest(87, fileURL(), sha, 5000));

  // A site that sends the file slowly (100 s in all), and one that sends the headers and then
  // nothing for two minutes. Wine's WinHTTP does not end a blocked read when its handle is
  // closed, so there only the slow file is cut off at once.
  std::vector<json> sites = {{{"body", std::string(5000, 'K')}, {"trickle", {50, 1.0}}}};
#ifndef _WIN32
  sites.push_back({{"body", std::string(5000, 'K')}, {"stall", 120}});
#endif
  for (auto& site : sites) {
    quit = false;
    size_t seen = sim->requests("GET", "/Ormesk-windows-amd64.exe").size();
    sim->set({{"GET /Ormesk-windows-amd64.exe", site}});
    std::thread quitter([&] {
      auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
      while (sim->requests("GET", "/Ormesk-windows-amd64.exe").size() == seen && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      quit = true;
    });
    auto began = std::chrono::steady_clock::now();
    EXPECT_EQ(program::downloadAndRun(run).message(), program::kUpdateCancelled) << site.dump();
    quitter.join();
    EXPECT_LT(std::chrono::steady_clock::now() - began, std::chrono::seconds(60)) << "the download waited out the site";
    EXPECT_TRUE(events.empty());
    EXPECT_FALSE(os::fileExists(target + ".part"));
    EXPECT_FALSE(os::fileExists(target));
  }

  // Quit while the file was being checked: it stays unrun.
  quit = false;
  sim->set({{"GET /Ormesk-windows-amd64.exe", {{"fill", {5000, "K"}}}}});
  run.download = [&](const std::string& u, const std::string& h, int64_t n, const std::string& to,
                     const std::function<bool()>& stop) {
    base::Error e = DownloadUpdate(u, h, n, to, stop);
    quit = true;
    return e;
  };
  EXPECT_EQ(program::downloadAndRun(run).message(), program::kUpdateCancelled);
  EXPECT_TRUE(events.empty());
}

TEST_F(Update, TheButtonRunsOneAttemptAndReportsItsMessage) {
  serveManifest(manifest(86, fileURL(), fillHash(1, 'K')));
  std::mutex mu;
  bool downloading = false;
  std::string error = "old";
  std::vector<std::thread> tasks;
  int refreshes = 0, closes = 0;
  program::UpdateCard card;
  card.begin = [&] {
    std::lock_guard<std::mutex> g(mu);
    if (downloading) return false;
    downloading = true;
    error.clear();
    return true;
  };
  card.finish = [&](const std::string& m) {
    std::lock_guard<std::mutex> g(mu);
    downloading = false;
    error = m;
  };
  card.runTask = [&](std::function<void()> fn) { tasks.emplace_back(std::move(fn)); };
  card.refresh = [&] { ++refreshes; };
  card.close = [&] { ++closes; };
  program::UpdateRun run;
  run.dir = dir.file("update");
  program::startUpdate(card, run);
  program::startUpdate(card, run);  // while the first runs: nothing
  for (auto& t : tasks) t.join();
  EXPECT_EQ(tasks.size(), 1u);
  EXPECT_FALSE(downloading);
  EXPECT_EQ(error, "На сайте пока нет новой версии. Попробуйте позже.");
  EXPECT_EQ(refreshes, 2);
  EXPECT_EQ(closes, 0);
  EXPECT_NE(vpnLog().find(" update.fail err=update: no newer build on the site\n"), std::string::npos) << vpnLog();
}

}  // namespace
}  // namespace client
