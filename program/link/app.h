#pragma once
// The app half of the link: every request passes through exchange under linkMu; the connection
// stays open across exchanges and is dialled again after any failure.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>

#include "base/error.h"
#include "os/link_transport.h"
#include "program/link/proto.h"
#include "program/window/state.h"

namespace program {

// Shown in the tray and under the button while an operator lets only approved services through.
inline constexpr const char* restrictionNotice =
    "Мобильный оператор сейчас пропускает только разрешённые сервисы — это ограничение властей, не сбой "
    "Кварнела. Российские сайты работают как обычно. VPN включится сам, когда ограничение снимут, или "
    "подключитесь к домашнему Wi\u2011Fi";

// The stored profile's load error, or "closed" unless its state is "ready".
base::Error storedProfileReady(const std::string& dataDir);

class AppLink {
 public:
  using Dial = std::function<base::Result<std::unique_ptr<os::LinkConn>>()>;
  struct Options {
    std::string dataDir;  // holds the app's "session.json"
    Dial dial;            // default: the service's pipe, with the 3 s busy wait
    LinkWindow* window = nullptr;  // may also be set later (setWindow)
    // Whether the stored profile may start a tunnel (default: storedProfileReady).
    std::function<base::Error(const std::string& dataDir)> profileReady;
    std::chrono::milliseconds pollEvery = std::chrono::seconds(3);
    // The time-out of "leave": it is sent as the app goes, and the user is not kept waiting.
    std::chrono::milliseconds leaveWithin = std::chrono::seconds(3);
  };

  explicit AppLink(Options o);
  ~AppLink();

  base::Result<LinkReply> exchange(const std::string& op, const std::string& profile, const std::string& secret,
                                   std::chrono::milliseconds timeout);
  base::Error startTunnel();
  void stopTunnel();
  // Sends "leave" (time-out leaveWithin, any result ignored), then drops the connection. Also
  // after closing(): it is the app's last word.
  void leaveApp();
  // The app is ending: every later exchange fails at once with "closed", and one in flight is cut
  // off (its connection closed), so that nobody waits behind linkMu for a connect's 90 s.
  void closing();
  // Closes and forgets the connection without sending anything.
  void dropLinkNow();
  // Polls the service every pollEvery and mirrors its state into the window, until stopped.
  void watchService(std::stop_token stop);
  // One poll round (what watchService repeats).
  void watchOnce();

  // The window whose phase the poll mirrors and whose tray shows the notice; the window logic sets
  // itself when it exists (the poll does nothing before) and clears it before it goes away, which
  // waits until no poll or notice is using it.
  void setWindow(LinkWindow* w);

  // The device-secret hooks of the account library.
  base::Result<std::string> loadSecret();  // an error means: no secret found
  base::Error saveSecret(const std::string& secret);

  std::atomic<bool> serviceUp{false};
  std::atomic<bool> serviceWaiting{false};

 private:
  void dropLocked();
  base::Result<LinkReply> exchangeLocked(const std::string& op, const std::string& profile, const std::string& secret,
                                         std::chrono::milliseconds timeout);

  Options opt_;
  // Holds the window for one use; release() when done.
  LinkWindow* acquireWindow();
  void releaseWindow();

  std::mutex windowMu_;
  std::condition_variable windowFree_;
  LinkWindow* window_ = nullptr;
  int windowUsers_ = 0;
  std::atomic<bool> ending_{false};
  // The connection of the exchange in flight, for closing() to cut off; set under linkMu_ and
  // busyMu_, read under busyMu_.
  std::mutex busyMu_;
  os::LinkConn* busy_ = nullptr;
  std::mutex linkMu_;
  std::unique_ptr<os::LinkConn> conn_;
  std::unique_ptr<LineReader> reader_;
  std::string sentProfile_;
};

}  // namespace program
