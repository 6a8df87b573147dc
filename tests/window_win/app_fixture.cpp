#include "tests/window_win/app_fixture.h"

#include <process.h>

#include "os/win/utf.h"
#include "program/entry.h"

namespace wintest {
namespace {

constexpr UINT callMessage = WM_APP + 50;

// The message carries the address of the caller's function, which stays valid because the sender
// is blocked until this returns.
LRESULT CALLBACK callProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  if (m == callMessage) {
    (*reinterpret_cast<const std::function<void()>*>(w))();
    return 0;
  }
  return DefWindowProcW(h, m, w, l);
}

}  // namespace

bool waitFor(const std::function<bool()>& cond, std::chrono::milliseconds deadline) {
  auto end = std::chrono::steady_clock::now() + deadline;
  // The condition is tried before the clock, so it runs at least once even with a zero deadline.
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    Sleep(20);
  }
  return true;
}

// The recording operations, with the answers counted (each one asks whether the tunnel runs).
class LinkStandIn::Counting final : public program::ServiceOps {
 public:
  Counting(linktest::FakeOps& o, std::atomic<int>& n) : o_(o), n_(n) {}
  base::Error keepProfile(const std::string& b) override { return o_.keepProfile(b); }
  bool tunnelRunning() override {
    ++n_;
    return o_.tunnelRunning();
  }
  base::Error tunnelStart() override { return o_.tunnelStart(); }
  void tunnelStop() override { o_.tunnelStop(); }
  void tunnelLeave() override { o_.tunnelLeave(); }
  base::Result<std::string> readSecret() override { return o_.readSecret(); }
  base::Error writeSecret(const std::string& s) override { return o_.writeSecret(s); }
  program::RestrictionStatus currentStatus() override { return o_.currentStatus(); }
  void clearBlockReleased() override { o_.clearBlockReleased(); }
  void setBlock() override { o_.setBlock(); }

 private:
  linktest::FakeOps& o_;
  std::atomic<int>& n_;
};

LinkStandIn::LinkStandIn(std::string pipeName) : name(std::move(pipeName)) {
  static std::atomic<int> seq{0};
  if (name.empty())
    name = "\\\\.\\pipe\\Kvarnel-window-" + std::to_string(_getpid()) + "-" + std::to_string(seq++);
  auto l = os::listenLink(name);
  // When the pipe cannot be opened no thread starts, and listening() stays false.
  if (!l) return;
  listener_ = std::move(*l);
  counting_ = std::make_unique<Counting>(ops, answers);
  service_ = std::make_unique<program::LinkService>(*counting_, tunnelMu_);
  accept_ = std::thread([this] { service_->acceptLinks(*listener_); });
}

LinkStandIn::~LinkStandIn() {
  // The join waits for acceptLinks to return, so the listener is closed first; the service goes
  // last because that thread runs inside it.
  if (listener_) listener_->close();
  if (accept_.joinable()) accept_.join();
  service_.reset();
}

RunningWindow::RunningWindow(Options o) : opt_(std::move(o)) {
  program::dataDir = opt_.dataDir;
  if (!opt_.linkName.empty()) {
    program::AppLink::Options lo;
    lo.dataDir = opt_.dataDir;
    std::string name = opt_.linkName;
    lo.dial = [name] { return os::dialLink(name); };
    lo.pollEvery = opt_.pollEvery;
    link_ = std::make_unique<program::AppLink>(std::move(lo));
    watch_ = std::jthread([this](std::stop_token st) { link_->watchService(st); });
  }
  std::atomic<bool> ready{false};
  ui_ = std::thread([this, &ready] {
    kvexe::WindowStart s;
    s.login = opt_.login;
    s.link = link_.get();
    s.account = opt_.account;
    s.tunnel = opt_.tunnel;
    s.autoStartOn = opt_.autoStartOn;
    s.setAutoStart = opt_.setAutoStart;
    s.stopWatch = [this] {
      watch_.request_stop();
      if (watch_.joinable()) watch_.join();
    };
    s.onReady = [this, &ready](const kvexe::WindowStart::Parts& p) {
      logic_ = &p.logic;
      tray_ = &p.tray;
      hwnd_ = p.shell.window();
      WNDCLASSW wc{};
      wc.lpfnWndProc = callProc;
      wc.hInstance = GetModuleHandleW(nullptr);
      wc.lpszClassName = L"KvTestCall";
      RegisterClassW(&wc);
      // The window belongs to the thread that creates it, so messages sent to it are handled on
      // the UI thread. The flag set next comes last, when the pointers above are already in place.
      call_ = CreateWindowExW(0, L"KvTestCall", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
      ready = true;
    };
    kvexe::runAppWindow(s);
    // A window can be destroyed only by the thread that created it, hence here and not in the
    // destructor.
    if (call_) DestroyWindow(call_);
    ended_ = true;
  });
  // Waiting for the end as well keeps a window that failed to start from using up the whole
  // deadline; hwnd() is then null.
  waitFor([&] { return ready.load() || ended_.load(); });
}

RunningWindow::~RunningWindow() {
  close();
  if (ui_.joinable()) ui_.join();
}

void RunningWindow::onUi(const std::function<void()>& fn) {
  if (call_ && !ended_) SendMessageW(call_, callMessage, reinterpret_cast<WPARAM>(&fn), 0);
}

void RunningWindow::settle() {
  RECT before{}, after{};
  // A paint can change the window's size, which calls for another paint. Ten rounds bound the loop
  // if the size never comes to rest.
  for (int i = 0; i < 10; ++i) {
    GetWindowRect(hwnd_, &before);
    RedrawWindow(hwnd_, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW | RDW_ALLCHILDREN);
    onUi([] {});  // what the paint posted has run
    GetWindowRect(hwnd_, &after);
    if (EqualRect(&before, &after)) return;
  }
}

bool RunningWindow::hitCentre(const std::string& kind, POINT& p, const std::string& id) {
  bool found = false;
  onUi([&] {
    for (auto& h : logic_->hits()) {
      // An empty id matches any hit of the kind. The loop does not stop at a match, so the last
      // one wins.
      if (h.kind == kind && (id.empty() || h.id == id)) {
        p = POINT{h.box.x + h.box.w / 2, h.box.y + h.box.h / 2};
        found = true;
      }
    }
  });
  return found;
}

void RunningWindow::close() {
  // After the loop has ended nothing is posted, so a second call, such as the destructor's,
  // returns at once.
  if (!ended_ && hwnd_) PostMessageW(hwnd_, os::win::msgClose, 0, 0);
  waitFor([&] { return ended_.load(); });
}

}  // namespace wintest
