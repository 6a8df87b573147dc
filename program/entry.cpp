#include "program/entry.h"

#include <algorithm>
#include <memory>
#include <thread>

#include "client/hooks.h"
#include "client/log.h"
#include "os/file.h"
#include "program/build.h"

namespace program {

std::function<void(const std::string&)> notice = [](const std::string&) {};
std::atomic<bool> resumeTunnel{false};
std::string dataDir;

namespace {
std::unique_ptr<AppLink> theLink;

bool afterName(const std::vector<std::string>& args, const char* flag) {
  return args.size() > 1 && std::find(args.begin() + 1, args.end(), flag) != args.end();
}

int runApp(const std::vector<std::string>& args, AppHost& h) {
  dataDir = h.installDir ? h.installDir() : "";
  if (!dataDir.empty()) {
    (void)os::makeDirs(dataDir);  // unchecked: the log then stays silent and file operations fail later
    client::SetLog(dataDir);
  }
  if (afterName(args, "--resume")) resumeTunnel = true;

  auto [granted, message] = h.firstInstance ? h.firstInstance() : std::pair<bool, std::string>{true, ""};
  if (!granted) {
    if (!message.empty()) notice(message);
    return 0;
  }

  AppLink::Options o;
  o.dataDir = dataDir;
  o.dial = h.dial;
  theLink = std::make_unique<AppLink>(std::move(o));
  AppLink* link = theLink.get();
  // Only the single instance talks to the account API, so the hooks are filled only now.
  client::Hooks& hk = client::hooks();
  hk.DeviceID = h.machineID;
  hk.LoadSecret = [link] { return link->loadSecret(); };
  hk.SaveSecret = [link](const std::string& s) { return link->saveSecret(s); };
  client::logf("app.start build=%d", buildNumber);

  if (!h.ensureService || !h.ensureService()) {
    notice(noServiceNotice);
    return 0;
  }

  auto self = h.selfPath ? h.selfPath() : base::Result<std::string>(base::fail("self"));
  std::string installed = h.programExe ? h.programExe() : "";
  if (!self || (h.samePath && h.samePath(*self, installed))) {
    if (h.userSetup) h.userSetup();
    std::jthread watcher([link](std::stop_token st) { link->watchService(st); });
    auto stopWatch = [&watcher] {
      watcher.request_stop();
      if (watcher.joinable()) watcher.join();
    };
    if (h.runWindow) h.runWindow(stopWatch);
    return 0;
  }

  // Started from elsewhere (a download, an update file): the installed copy takes over.
  link->leaveApp();
  if (h.closeInstanceLock) h.closeInstanceLock();
  if (h.startProcess) (void)h.startProcess(installed, handoverArgs(args, resumeTunnel));
  return 0;
}

}  // namespace

CommandLine parseCommandLine(const std::vector<std::string>& args) {
  CommandLine cl;
  if (args.size() > 1 && args[1] == "--install") cl.role = Role::Install;
  else if (args.size() > 1 && args[1] == "--service") cl.role = Role::Service;
  else if (args.size() > 1 && args[1] == "--uninstall") cl.role = Role::Uninstall;
  // The first "--sha256" with an argument after it; one that is last gives "".
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "--sha256") {
      cl.sha256 = args[i + 1];
      break;
    }
  }
  cl.closeOld = afterName(args, "--close-old");
  cl.quiet = afterName(args, "--quiet");
  cl.resume = afterName(args, "--resume");
  cl.login = afterName(args, "--login");
  return cl;
}

std::vector<std::string> handoverArgs(const std::vector<std::string>& args, bool resume) {
  std::vector<std::string> out;
  bool hadResume = false;
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "--sha256") {
      ++i;  // its value goes with it
      continue;
    }
    if (args[i] == "--resume") hadResume = true;
    out.push_back(args[i]);
  }
  if (resume && !hadResume) out.push_back("--resume");
  return out;
}

Roles& roles() {
  static Roles r;
  return r;
}

AppLink* appLink() { return theLink.get(); }

int runEntry(const std::vector<std::string>& args) {
  CommandLine cl = parseCommandLine(args);
  Roles& r = roles();
  switch (cl.role) {
    case Role::Install: {
      int code = r.installService ? r.installService(cl.sha256) : 1;
      if (code == 0 && cl.closeOld && r.closeOldWindow) r.closeOldWindow();
      return code;
    }
    case Role::Service:
      if (r.runService) r.runService();
      return 0;
    case Role::Uninstall:
      return r.uninstall ? r.uninstall(cl.quiet) : 1;
    case Role::App:
      return runApp(args, r.app);
  }
  return 0;
}

}  // namespace program
