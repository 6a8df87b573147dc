#pragma once
// The app's real window on a thread of its own, with the service's half of the link behind a
// pipe of the test's own (recorded operations), for tests and the screenshot tool.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "hosts/win/window/app_window.h"
#include "os/link_transport.h"
#include "os/win/shell.h"
#include "os/win/tray.h"
#include "program/link/app.h"
#include "program/link/service.h"
#include "tests/link/fakes.h"

namespace wintest {

// The service side: LinkService over recording operations, listening on a unique pipe.
class LinkStandIn {
 public:
  // An empty name: a unique one of this process.
  explicit LinkStandIn(std::string pipeName = "");
  ~LinkStandIn();
  std::string name;
  linktest::FakeOps ops;
  // Answers given ("hello", "state", "up", ...), counted.
  std::atomic<int> answers{0};
  bool listening() const { return listener_ != nullptr; }

 private:
  class Counting;
  std::unique_ptr<Counting> counting_;
  std::mutex tunnelMu_;
  std::unique_ptr<os::LinkListener> listener_;
  std::unique_ptr<program::LinkService> service_;
  std::thread accept_;
};

class RunningWindow {
 public:
  struct Options {
    std::string dataDir;
    bool login = false;
    program::AccountCalls account;
    program::TunnelCalls tunnel;
    std::chrono::milliseconds pollEvery = std::chrono::seconds(3);
    std::string linkName;  // empty: no link
    std::function<bool()> autoStartOn;  // empty: autostart reads as off
    std::function<void(bool)> setAutoStart;
  };
  explicit RunningWindow(Options o);
  ~RunningWindow();  // closes the window if it is still open and waits for the UI thread

  // Runs fn on the UI thread and waits for it.
  void onUi(const std::function<void()>& fn);
  HWND hwnd() const { return hwnd_; }
  program::WindowLogic& logic() { return *logic_; }
  os::win::Tray& tray() { return *tray_; }
  program::AppLink* link() { return link_.get(); }
  // Repaints now and until the window stops changing its size.
  void settle();
  // The centre of the last hit of that kind (and id) in the last frame; false when there is none.
  bool hitCentre(const std::string& kind, POINT& p, const std::string& id = "");
  void close();  // msgClose, then waits until the loop has ended
  bool ended() const { return ended_; }

 private:
  Options opt_;
  std::unique_ptr<program::AppLink> link_;
  std::jthread watch_;
  std::thread ui_;
  std::atomic<bool> ended_{false};
  HWND hwnd_ = nullptr;
  HWND call_ = nullptr;
  program::WindowLogic* logic_ = nullptr;
  os::win::Tray* tray_ = nullptr;
};

// Waits for the condition up to the deadline, pumping nothing; false at the deadline.
bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline = std::chrono::seconds(60));

}  // namespace wintest
