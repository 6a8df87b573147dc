#pragma once
// The app's side of the self-update: one attempt fetches the manifest, downloads and checks the
// file, and starts it with "--sha256" while the checked file is held open read-share-only.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace program {

struct UpdateRun {
  std::string manifestURL;  // default: siteURL + "/windows-update.json"
  std::string dir;          // default: updateDir()
  // Release and retake the instance lock around the start; start the checked file.
  std::function<void()> releaseInstance;
  std::function<void()> retakeInstance;
  std::function<base::Error(const std::string& exe, const std::vector<std::string>& args)> start;
  // True once the app is ending: the fetch and the download stop, and nothing is started.
  std::function<bool()> cancelled;
  // The download into the target (default client::DownloadUpdate); tests swap the file under it.
  std::function<base::Error(const std::string& url, const std::string& sha256, int64_t size, const std::string& target,
                            const std::function<bool()>& cancelled)>
      download;
  // The tunnel is up: the new build is started with "--resume" as well, so that the copy it
  // installs connects again (the installation stops the service and its tunnel with it).
  std::function<bool()> tunnelUp;
};

inline constexpr const char* kUpdateCancelled = "update: cancelled";

base::Error downloadAndRun(const UpdateRun& r);

// What the update button reaches of the window. begin and finish run under the window's state
// lock: begin gives false while a download runs, else sets `downloading` and clears the error;
// finish clears `downloading` and sets the error message ("" on success).
struct UpdateCard {
  std::function<bool()> begin;
  std::function<void(const std::string& message)> finish;
  std::function<void(std::function<void()>)> runTask;  // a background task the window waits for
  std::function<void()> refresh;                       // post msgRefresh
  std::function<void()> close;                         // post msgClose: the old app ends
};

// The update button (window thread): a second press while downloading does nothing; one attempt
// runs at a time in the process.
void startUpdate(const UpdateCard& card, const UpdateRun& run);

}  // namespace program
