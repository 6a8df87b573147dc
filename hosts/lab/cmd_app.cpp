// kvarnel-lab app: the account layer's operations against a given site, printing what the window
// would receive (the view, the screen document or the answer text).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "client/account/actions.h"
#include "client/account/json_util.h"
#include "client/account/profile.h"
#include "client/account/reports.h"
#include "client/account/screen.h"
#include "client/account/session.h"
#include "client/log.h"
#include "client/settings.h"
#include "os/http.h"
#include "hosts/lab/command.h"

namespace {

// The refusal is not a field of the view: it is asked of the client layer while the text is built,
// so this runs after the operation whose view it prints. Without an error, "error" is the empty
// string.
std::string viewText(const client::View& v, const base::Error& err) {
  client::jsonx::ojson o{{"state", v.State}, {"title", v.Title}, {"detail", v.Detail}, {"share", v.Share},
                         {"offer", v.Offer}, {"code", v.Code}, {"canRedeem", v.CanRedeem}, {"pay", v.Pay},
                         {"cardLast4", v.CardLast4}, {"cardBrand", v.CardBrand}, {"until", client::jsonx::number(v.Until)},
                         {"error", err ? err.message() : ""}, {"refusal", client::Refusal()}};
  return o.dump();
}

int usage() {
  std::fprintf(stderr,
               "usage: kvarnel-lab app --site URL [--ca PEM] OP DIR [ARG]\n"
               "  OP: prepare | screen | redeem CODE | pay MONTHS | dropcard | report TEXT |\n"
               "      refresh-reports | dismiss ID\n");
  return 2;
}

// Options may stand anywhere, because whatever is not an option with its value is collected in
// order: "redeem --site URL DIR CODE" leaves redeem, DIR, CODE.
int run(const std::vector<std::string>& argv) {
  std::vector<std::string> args;
  for (size_t i = 0; i < argv.size(); i++) {
    // An option that comes last has no value to take, so it falls through and counts as a
    // positional argument.
    if (argv[i] == "--site" && i + 1 < argv.size()) {
      client::setSiteURL(argv[++i]);
    } else if (argv[i] == "--ca" && i + 1 < argv.size()) {
      os::setHttpCaFile(argv[++i]);
    } else {
      args.push_back(argv[i]);
    }
  }
  if (args.size() < 2) return usage();
  const std::string& op = args[0];
  const std::string& dir = args[1];
  // Null when no third positional argument was given. Operations that need one test it in their
  // condition, so "redeem DIR" without a code reaches the final else and prints the usage.
  auto arg = [&]() -> const std::string* { return args.size() > 2 ? &args[2] : nullptr; };
  client::SetLog(dir);
  std::string out;
  int rc = 0;
  if (op == "prepare") {
    auto r = client::Prepare(dir);
    out = viewText(r.view, r.err);
    // Only this operation turns a failure into exit status 1. The others leave rc at 0, so a
    // caller has to read the printed answer.
    rc = r.err ? 1 : 0;
  } else if (op == "screen") {
    out = client::Screen(dir);
  } else if (op == "redeem" && arg()) {
    out = client::Redeem(dir, *arg());
  } else if (op == "pay" && arg()) {
    char* end = nullptr;
    long long months = std::strtoll(arg()->c_str(), &end, 10);
    // strtoll stops at the first character it cannot use: "3x" leaves end at "x" and is refused.
    // An empty string would leave end at the terminator, hence the separate test.
    if (arg()->empty() || *end != '\0') return usage();
    out = client::Pay(dir, months);
  } else if (op == "dropcard") {
    out = client::DropCard(dir) ? "true" : "false";
  } else if (op == "report" && arg()) {
    out = client::SubmitReport(dir, *arg());
  } else if (op == "refresh-reports") {
    out = client::RefreshReports(dir);
  } else if (op == "dismiss" && arg()) {
    out = client::DismissReport(dir, *arg());
  } else {
    return usage();
  }
  std::printf("%s\n", out.c_str());
  return rc;
}

}  // namespace

KV_LAB_COMMAND(app, "app", "--site URL [--ca PEM] prepare|screen|redeem|pay|dropcard|report|refresh-reports|dismiss DIR [ARG]", run);
