#include "program/install/update_run.h"

#include <mutex>

#include "client/log.h"
#include "client/settings.h"
#include "client/update/update.h"
#include "os/file.h"
#include "os/file_stream.h"
#include "program/install/install.h"

namespace program {

base::Error downloadAndRun(const UpdateRun& r) {
  std::string manifest = r.manifestURL.empty() ? client::settings().siteURL + "/windows-update.json" : r.manifestURL;
  auto cancelled = [&r] { return r.cancelled && r.cancelled(); };
  auto offer = client::FetchUpdate(manifest, "amd64", cancelled);
  if (!offer) return cancelled() ? base::fail(kUpdateCancelled) : offer.err;
  client::logf("update.fetch build=%d url=%s", offer->build, offer->url);
  std::string dir = r.dir.empty() ? updateDir() : r.dir;
  if (auto e = os::makeDirs(dir)) return e;
  std::string target = os::joinPath(dir, "Кварнел.exe");
  auto download = r.download ? r.download : [](const std::string& url, const std::string& sha256, int64_t size,
                                                const std::string& to, const std::function<bool()>& stop) {
    return client::DownloadUpdate(url, sha256, size, to, stop);
  };
  if (base::Error e = download(offer->url, offer->sha256, offer->size, target, cancelled))
    return cancelled() ? base::fail(kUpdateCancelled) : e;

  // Held until the new process has started: nobody may write, replace or delete it meanwhile.
  auto held = os::openFile(target, true);
  if (!held) return held.err;
  auto sum = client::FileSHA256(**held);
  if (!sum) return sum.err;
  if (!client::SameSHA256(offer->sha256, *sum)) {
    held->reset();
    base::ignore(os::removeFile(target), "best-effort");
    client::logf("update.hash.held want=%s got=%s", offer->sha256, *sum);
    return base::fail(client::kUpdateHash);
  }
  client::logf("update.verified build=%d sha256=%s", offer->build, *sum);
  // The app is going away: what its user no longer waits for is not started behind their back.
  if (cancelled()) return base::fail(kUpdateCancelled);
  if (r.releaseInstance) r.releaseInstance();
  std::vector<std::string> args{"--sha256", *sum};
  if (r.tunnelUp && r.tunnelUp()) args.push_back("--resume");
  base::Error e = r.start ? r.start(target, args) : base::fail("start");
  if (e) {
    if (r.retakeInstance) r.retakeInstance();
    return e;
  }
  client::logf("update.run file=%s", target);
  return {};
}

void startUpdate(const UpdateCard& card, const UpdateRun& run) {
  if (!card.begin()) return;
  if (card.refresh) card.refresh();
  card.runTask([card, run] {
    static std::mutex updateMu;  // held for a whole attempt
    base::Error e;
    {
      std::lock_guard<std::mutex> attempt(updateMu);
      e = downloadAndRun(run);
    }
    card.finish(e ? client::updateText(e) : "");
    if (e) {
      client::logf("update.fail err=%v", e);
      if (card.refresh) card.refresh();
    } else if (card.close) {
      card.close();
    }
  });
}

}  // namespace program
