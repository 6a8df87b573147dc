#pragma once
// The window's portable logic: its state record (windowState under stateMu), the refresh tasks
// that fill it from the account layer, the composition of every frame, and what each click does.
// The platform shell (os/win, hosts/win) owns the real window and calls in from its message
// handlers; background tasks here never touch the window, they change the state under stateMu and
// ask the shell to repaint (WindowHost::postRefresh).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "client/account/profile.h"
#include "client/account/session.h"
#include "os/text_engine.h"
#include "program/window/compose.h"
#include "program/window/host.h"
#include "program/window/state.h"

namespace program {

class AppLink;

// windowState: every field read and written only under WindowLogic::stateMu.
struct WindowState {
  std::string state;
  std::string detail = "Загрузка";
  std::string phase;
  std::string phaseNote;
  std::string share;
  std::string shareLabel = "Скопировать";
  std::string offer;
  std::string code;
  bool canRedeem = false;
  bool pay = false;
  std::string cardText;
  double until = 0;
  SharedList<EventSnap> events;
  SharedList<CardSnap> cards;
  bool reportsFull = false;
  bool formOpen = false;
  bool plansOpen = false;
  int plan = 12;
  std::string redeemNote;
  std::string reportError;
  std::string updateError;
  bool downloading = false;
  bool connecting = false;
  bool redeeming = false;
  bool submitting = false;
  bool clearCode = false;
  bool clearReport = false;
};

// The account layer as the window calls it; empty members mean the client library's own.
struct AccountCalls {
  std::function<client::Prepared(const std::string& dir)> prepare;
  std::function<base::Result<client::Profile>(const std::string& dir)> load;
  std::function<std::string(const std::string& dir)> screen;
  std::function<std::string(const std::string& dir)> refreshReports;
  std::function<std::string(const std::string& dir, const std::string& id)> dismissReport;
  std::function<std::string(const std::string& dir, const std::string& text)> submitReport;
  std::function<std::string(const std::string& dir, const std::string& code)> redeem;
  std::function<std::string(const std::string& dir, int64_t months)> pay;
  std::function<bool(const std::string& dir)> dropCard;
};

// The tunnel as the connect button reaches it: the app half of the link by default.
struct TunnelCalls {
  std::function<base::Error()> startTunnel;
  std::function<void()> stopTunnel;
  std::function<bool()> serviceUp;
  std::function<bool()> serviceWaiting;
};

struct WindowOptions {
  std::string dataDir;
  WindowHost* host = nullptr;
  os::TextEngine* text = nullptr;
  AppLink* link = nullptr;  // fills `tunnel` where it is left empty
  TunnelCalls tunnel;
  AccountCalls account;
  bool loginStart = false;               // "--login" on the command line
  std::function<bool()> resumeTunnel;    // default: program::resumeTunnel
  std::function<bool()> autoStartOn;     // empty: autostart reads as off
  std::function<void(bool on)> setAutoStart;
  std::function<void()> startUpdate;     // the self-update's download (sets `downloading` itself)
  WindowClock clock;                     // empty members: the system's clock and time zone
  // Intervals of the background tasks; tests shorten them.
  std::chrono::milliseconds reportsEvery = std::chrono::seconds(20);
  std::chrono::milliseconds updateEvery = std::chrono::minutes(30);
  std::chrono::milliseconds payPollEvery = std::chrono::seconds(15);
  int payPollRounds = 12;
  std::chrono::milliseconds shareLabelFor = std::chrono::seconds(2);
  std::chrono::seconds refreshAtMostEvery = std::chrono::seconds(60);
};

class WindowLogic final : public LinkWindow {
 public:
  explicit WindowLogic(WindowOptions o);
  // Stops the background tasks and waits for them (a running account call or connect finishes
  // first).
  ~WindowLogic() override;

  // --- called by the shell, on the UI thread ---
  // Shows "Загрузка" and starts the first account load in the background.
  void start();
  // The window is being destroyed (any thread). From here on nothing the window's tasks finish
  // reaches the user or the system: no repaint, clipboard, balloon, link or payment page, no
  // tunnel request, no new task; pauses end at once. The destructor still waits for the tasks.
  void end();
  bool ending() const { return ending_.load(); }
  // One frame: background, pattern, composition into the canvas at the DPI. Keeps the hits and
  // field boxes of this frame; returns the content height the window is to be sized to.
  int paint(const os::Canvas& canvas, int dpi);
  // After the frame is on screen: moves, shows or hides the edit controls, focuses the report
  // field when the form was just opened.
  void placeFields();
  // Whether the client point lies on anything clickable of the last frame (the hand cursor).
  bool overHit(int x, int y) const;
  // A left button press at the client point.
  void click(int x, int y);
  // A wheel turn; delta as the system gives it (120 per notch, positive away from the user).
  void wheel(int delta);
  // The refresh message: empties the edit controls that the state asks to clear.
  void onRefresh();
  // The window became active: a refresh of the account, at most once a minute.
  void activated();
  // The tray's tooltip for the current phase, its right-click menu and what the menu's
  // connect (11) and autostart (12) items do; "Открыть" (10) and "Выйти" (13) are the shell's.
  std::string trayText();
  std::vector<MenuItem> trayMenu();
  void trayCommand(int id);
  int contentHeight() const { return contentHeight_; }
  int scrollY() const { return scrollY_; }
  const std::vector<Hit>& hits() const { return frame_.hits; }
  const Frame& lastFrame() const { return frame_; }

  // --- LinkWindow (any thread) ---
  PhaseView phase() override;
  void setPhase(const std::string& phase, const std::string& note) override;
  void trayNote(const std::string& title, const std::string& text) override;

  // --- state and refresh (any thread) ---
  ScreenSnap snapshot();
  // Reads or changes the state record under stateMu.
  template <class F>
  auto withState(F&& f) {
    std::lock_guard<std::mutex> g(stateMu);
    return f(state_);
  }
  void showView(const client::View& v);
  bool showScreen(const std::string& document);
  client::Prepared prepareAccount();
  void loadAccount();
  void refreshAccount(bool force);
  void maybeLoginConnect();
  void noteUpdate();

  // --- actions (run on the calling thread; click() starts the slow ones as tasks) ---
  void onButton();
  void copyShare();
  void copyCode();
  void buyPlan(int months);
  void dropCard();
  void redeemFriend(const std::string& text);
  void submitReport(const std::string& text);
  void dismissReport(const std::string& id);
  void openSupport();
  void openPay(const std::string& url);
  void openMenu(const RectI& box);

  // Runs fn as a background task of this window; the window waits for its tasks when it ends.
  void startTask(std::function<void()> fn);
  // Waits (real time) until no task of this window runs, the endless watchers aside; false at the
  // deadline.
  bool waitIdle(std::chrono::milliseconds deadline);

  std::mutex stateMu;

 private:
  struct Tasks;
  // Sleeps d unless the window is ending; false when it ends.
  bool pause(std::chrono::milliseconds d);
  // A task that runs until the window ends (not waited for by waitIdle).
  void startTask(std::function<void()> fn, bool counted);
  void startWatchers(bool reports);
  double now() const;

  // Passes the calls of the window's tasks on to the shell until the window is ending.
  class EndGuard final : public WindowHost {
   public:
    EndGuard(WindowHost* h, const std::atomic<bool>& ending) : h_(h), ending_(ending) {}
    void postRefresh() override {
      if (!ending_) h_->postRefresh();
    }
    void invalidate() override {
      if (!ending_) h_->invalidate();
    }
    std::string fieldText(Field f) override { return h_->fieldText(f); }
    void setFieldText(Field f, const std::string& t) override { h_->setFieldText(f, t); }
    void placeField(Field f, const std::optional<RectI>& box) override { h_->placeField(f, box); }
    void focusField(Field f) override { h_->focusField(f); }
    bool writeClipboard(const std::string& t) override { return !ending_ && h_->writeClipboard(t); }
    void openLink(const std::string& url) override {
      if (!ending_) h_->openLink(url);
    }
    // True while ending, so that no other way of opening the page is tried.
    bool openEdgeApp(const std::string& url) override { return ending_ || h_->openEdgeApp(url); }
    int popupMenu(const std::vector<MenuItem>& items, int x, int y) override {
      return ending_ ? 0 : h_->popupMenu(items, x, y);
    }
    void trayNote(const std::string& title, const std::string& text) override {
      if (!ending_) h_->trayNote(title, text);
    }
    bool trayShown() override { return !ending_ && h_->trayShown(); }

   private:
    WindowHost* h_;
    const std::atomic<bool>& ending_;
  };

  WindowOptions opt_;
  std::atomic<bool> ending_{false};
  std::unique_ptr<EndGuard> guard_;
  WindowState state_;
  Fonts fonts_;
  Frame frame_;
  int contentHeight_ = 0;
  int scrollY_ = 0;
  bool focusReport_ = false;
  std::atomic<bool> loginDone_{false};
  std::atomic<bool> watchersStarted_{false};
  std::atomic<bool> updateNoted_{false};
  std::mutex refreshMu_;
  std::optional<std::chrono::steady_clock::time_point> lastRefresh_;
  std::mutex accountMu_;
  std::unique_ptr<Tasks> tasks_;
};

}  // namespace program
