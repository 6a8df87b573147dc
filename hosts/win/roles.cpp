// The Windows bodies of the three roles: the elevated installer, the service, and the app's start
// (single instance and takeover, the service check with the elevated installation, the per-user
// setup, the hand-over to the installed copy).
#include "hosts/win/roles.h"
#include "hosts/win/service_role.h"
#include "hosts/win/window/app_window.h"

#include <windows.h>
#include <shellapi.h>

#include <memory>

#include "client/log.h"
#include "os/file.h"
#include "os/instance.h"
#include "os/win/shell.h"
#include "os/win/utf.h"
#include "program/build.h"
#include "program/entry.h"
#include "program/install/install.h"
#include "program/install/takeover.h"
#include "program/install/uninstall.h"
#include "program/install/update_run.h"
#include "program/service/secret.h"

namespace kvexe {
namespace {

std::vector<std::string> processArgs() {
  int argc = 0;
  LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(os::win::narrow(argv[i]));
  LocalFree(argv);
  return args;
}

program::ServiceCheck serviceCheck(program::AppLink* link) {
  program::ServiceCheck c;
  c.link = link;
  c.args = processArgs();
  c.runElevated = os::runElevated;
  c.selfPath = os::selfPath;
  return c;
}

// "--login" among the arguments after the program name.
bool loginStart() { return program::parseCommandLine(processArgs()).login; }

void runWindow(const std::function<void()>& stopWatch) {
  WindowStart s;
  s.login = loginStart();
  s.link = program::appLink();
  s.stopWatch = stopWatch;
  s.ensureAutoStart = program::ensureAutoStart;
  s.autoStartOn = program::autoStartOn;
  s.setAutoStart = program::setAutoStart;
  program::WindowLogic* logic = nullptr;
  os::win::Shell* shell = nullptr;
  s.onReady = [&](const WindowStart::Parts& p) {
    logic = &p.logic;
    shell = &p.shell;
  };
  // The update card: the attempt is a task of the window, which waits for it before it goes.
  s.startUpdate = [&] {
    if (!logic || !shell) return;
    program::UpdateCard card;
    program::WindowLogic* lg = logic;
    os::win::Shell* sh = shell;
    card.begin = [lg] {
      return lg->withState([](program::WindowState& st) {
        if (st.downloading) return false;
        st.downloading = true;
        st.updateError.clear();
        return true;
      });
    };
    card.finish = [lg](const std::string& message) {
      lg->withState([&](program::WindowState& st) {
        st.downloading = false;
        st.updateError = message;
      });
    };
    card.runTask = [lg](std::function<void()> fn) { lg->startTask(std::move(fn)); };
    card.refresh = [sh] { sh->postRefresh(); };
    card.close = [sh] { sh->postClose(); };
    program::UpdateRun run;
    run.releaseInstance = program::closeInstanceLock;
    run.retakeInstance = [] { base::ignore(program::takeInstance(), "best-effort"); };
    run.start = os::startDetached;
    run.cancelled = [lg] { return lg->ending(); };
    run.tunnelUp = [] {
      auto* link = program::appLink();
      return link && link->serviceUp.load();
    };
    program::startUpdate(card, run);
  };
  runAppWindow(s);
}

}  // namespace

void fillRoles() {
  program::notice = [](const std::string& text) {
    MessageBoxW(nullptr, os::win::widen(text).c_str(), L"Кварнел", 0x10030);
  };
  program::Roles& r = program::roles();
  r.installService = program::installService;
  r.closeOldWindow = program::closeOldWindow;
  r.runService = runServiceRole;
  r.uninstall = program::uninstallProgram;
  program::uninstallEnv().tell = [](const std::string& text, bool warning) {
    MessageBoxW(nullptr, os::win::widen(text).c_str(), L"Кварнел", warning ? 0x10030 : 0x10040);
  };
  program::AppHost& a = r.app;
  a.installDir = program::installDir;
  a.firstInstance = [] {
    // The takeover talks to the service before the app's own link exists.
    program::AppLink::Options o;
    o.dataDir = program::dataDir;
    program::AppLink link(std::move(o));
    program::TakeoverHost h;
    h.link = &link;
    h.elevatedInstall = [&link](const std::string& extra) {
      auto c = serviceCheck(&link);
      return program::elevatedInstall(c, extra);
    };
    auto out = program::firstInstance(h);
    link.dropLinkNow();
    return out;
  };
  a.machineID = program::machineID;
  a.ensureService = [] {
    auto* link = program::appLink();
    if (!link) return false;
    auto c = serviceCheck(link);
    return program::ensureService(c);
  };
  a.selfPath = os::selfPath;
  a.programExe = program::programExe;
  a.samePath = os::samePath;
  a.userSetup = program::userSetup;
  a.closeInstanceLock = program::closeInstanceLock;
  a.startProcess = os::startDetached;
  a.runWindow = runWindow;
}

}  // namespace kvexe
