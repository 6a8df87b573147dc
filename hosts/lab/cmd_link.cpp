// kvarnel-lab link --socket PATH [--dir DIR] [--secret S] [--timeout SEC] OP: one app-side
// exchange; prints the reply line. DIR is the app's data directory (its "session.json" is handed
// over). Exit status 0 for "ok" true, 1 for "ok" false, 2 when no reply came.
#include <chrono>
#include <cstdio>
#include <map>

#include "hosts/lab/command.h"
#include "program/link/app.h"

namespace {

int run(const std::vector<std::string>& args) {
  std::string socket, dir, secret, op;
  long timeout = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    bool hasValue = i + 1 < args.size();
    if (args[i] == "--socket" && hasValue) socket = args[++i];
    else if (args[i] == "--dir" && hasValue) dir = args[++i];
    else if (args[i] == "--secret" && hasValue) secret = args[++i];
    else if (args[i] == "--timeout" && hasValue) timeout = std::strtol(args[++i].c_str(), nullptr, 10);
    else if (op.empty() && args[i].rfind("--", 0) != 0) op = args[i];
    else op.clear(), socket.clear(), i = args.size();
  }
  if (socket.empty() || op.empty()) {
    std::fprintf(stderr, "usage: kvarnel-lab link --socket PATH [--dir DIR] [--secret S] [--timeout SEC] OP\n");
    return 2;
  }
  // The app's own time-outs per operation.
  static const std::map<std::string, long> limits = {{"hello", 5},       {"state", 10},     {"up", 90}, {"down", 30},
                                                      {"leave", 15},      {"secret-get", 5}, {"secret-put", 5}};
  if (timeout <= 0) timeout = limits.count(op) ? limits.at(op) : 10;

  program::AppLink::Options o;
  o.dataDir = dir;
  o.dial = [socket] { return os::dialLink(socket); };
  program::AppLink link(std::move(o));
  auto r = link.exchange(op, "", secret, std::chrono::seconds(timeout));
  if (!r) {
    std::fprintf(stderr, "link: %s\n", r.err.message().c_str());
    return 2;
  }
  std::printf("%s\n", program::encodeReply(*r).c_str());
  return r->ok ? 0 : 1;
}

}  // namespace

KV_LAB_COMMAND(link, "link", "--socket PATH [--dir DIR] [--secret S] [--timeout SEC] OP   one app-side exchange", run);
