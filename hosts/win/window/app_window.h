#pragma once
// The app's window on Windows: the portable window logic (program/window) joined to the Win32
// shell, the GDI text engine and the tray icon (os/win). runAppWindow is the app role's
// runWindow; it returns when the window has been destroyed.
#include <functional>

#include "program/window/window.h"

namespace os::win {
class Shell;
class Tray;
}

namespace kvexe {

struct WindowStart {
  bool login = false;  // "--login": start hidden when the tray icon exists
  program::AppLink* link = nullptr;
  // Ends the link's poll of the service; called before "leave" so the poll cannot dial again.
  std::function<void()> stopWatch;
  std::function<void()> ensureAutoStart;
  std::function<bool()> autoStartOn;
  std::function<void(bool)> setAutoStart;
  std::function<void()> startUpdate;
  // Tests replace the account layer or the tunnel calls; empty members are the real ones.
  program::AccountCalls account;
  program::TunnelCalls tunnel;
  // Called on the UI thread once the window exists, before the message loop (tests).
  struct Parts {
    program::WindowLogic& logic;
    os::win::Shell& shell;
    os::win::Tray& tray;
  };
  std::function<void(const Parts&)> onReady;
};

void runAppWindow(const WindowStart& s);

}  // namespace kvexe
