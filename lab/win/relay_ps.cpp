// powershell as the lab answers it: exactly two scripts are known, the connectivity query (its
// answer is what the lab wrote into DIR/net-kind) and the shortcut script (kept as
// DIR/shortcut.ps1; the links it names come back to be written as small text files). Any other
// script fails loudly.
#include <fstream>
#include <regex>
#include <sstream>

#include "relay.h"

namespace kvl {

namespace {

const char* const kConnectivityQuery =
    "$ErrorActionPreference='Stop';[void][Windows.Networking.Connectivity.NetworkInformation,"
    "Windows.Networking.Connectivity,ContentType=WindowsRuntime];"
    "$p=[Windows.Networking.Connectivity.NetworkInformation]::GetInternetConnectionProfile();"
    "if($p -eq $null){'none';exit};$c=$p.GetConnectionCost().NetworkCostType;"
    "$t=$p.NetworkAdapter.IanaInterfaceType;\"$c $t\"";

std::string lower(std::string s) {
  for (auto& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// A parameter name as PowerShell takes it: any unambiguous beginning, in any case.
bool isParam(const std::string& arg, const std::string& full, size_t shortest) {
  if (arg.size() < 2 || (arg[0] != '-' && arg[0] != '/')) return false;
  std::string a = lower(arg.substr(1));
  return a.size() >= shortest && lower(full).compare(0, a.size(), a) == 0;
}

struct Shortcut {
  std::string link, target, folder;
};

// '...' with '' for a quote inside, as the installer writes it.
const char* const kQuoted = "'((?:[^']|'')*)'";

std::string unquote(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    out += s[i];
    if (s[i] == '\'') ++i;
  }
  return out;
}

bool parseShortcuts(const std::string& script, std::vector<Shortcut>& out) {
  static const std::regex one(std::string("\\$s=\\(New-Object -ComObject WScript\\.Shell\\)\\.CreateShortcut\\(") +
                              kQuoted + "\\);\\$s\\.TargetPath=" + kQuoted + ";\\$s\\.WorkingDirectory=" + kQuoted +
                              ";\\$s\\.Save\\(\\);");
  size_t at = 0;
  while (at < script.size()) {
    std::smatch m;
    std::string rest = script.substr(at);
    if (!std::regex_search(rest, m, one, std::regex_constants::match_continuous)) return false;
    out.push_back({unquote(m[1]), unquote(m[2]), unquote(m[3])});
    at += size_t(m.length(0));
  }
  return !out.empty();
}

std::string trim(const std::string& s) {
  size_t a = s.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = s.find_last_not_of(" \t\r\n");
  return s.substr(a, b - a + 1);
}

}  // namespace

Message powershellCommand(Relay& r, const Message& args) {
  r.log("powershell.log", "powershell " + joinArgs(args));
  auto fail = [&](const std::string& why) {
    r.log("powershell.log", "  = unknown: " + why);
    return toolReply(1, "", "powershell (lab): " + why + "\r\n");
  };
  size_t i = 0;
  std::string script;
  bool haveCommand = false;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (isParam(a, "NoProfile", 3) || isParam(a, "NonInteractive", 4) || isParam(a, "NoLogo", 3)) continue;
    if (isParam(a, "Command", 1)) {
      // Everything after -Command is the command, joined with blanks.
      for (size_t k = i + 1; k < args.size(); ++k) script += (k > i + 1 ? " " : "") + args[k];
      haveCommand = true;
      break;
    }
    return fail("the argument " + a + " is not known to the lab");
  }
  if (!haveCommand) return fail("no -Command");
  if (script == kConnectivityQuery) {
    std::ifstream f(r.dir + "/net-kind", std::ios::binary);
    if (!f) return fail("the connectivity query: the lab has not written net-kind");
    std::stringstream ss;
    ss << f.rdbuf();
    std::string kind = trim(ss.str());
    r.log("powershell.log", "  = the connectivity query: " + kind);
    return toolReply(0, kind + "\r\n", "");
  }
  std::vector<Shortcut> links;
  if (parseShortcuts(script, links)) {
    {
      std::ofstream f(r.dir + "/shortcut.ps1", std::ios::binary | std::ios::trunc);
      f << script;
    }
    Message reply = toolReply(0, "", "");
    for (auto& l : links) {
      std::string low = lower(l.link);
      // The shell object saves only .lnk (or .url) files.
      if (low.size() < 4 || low.compare(low.size() - 4, 4, ".lnk") != 0) return fail("a shortcut not ending in .lnk");
      reply.push_back(l.link);
      reply.push_back("[lab shortcut]\r\nTargetPath=" + l.target + "\r\nWorkingDirectory=" + l.folder + "\r\n");
      r.log("powershell.log", "  shortcut " + l.link + " -> " + l.target + " in " + l.folder);
    }
    r.log("powershell.log", "  = the shortcut script: " + std::to_string(links.size()) + " links");
    return reply;
  }
  return fail("this script is not known to the lab: " + script);
}

}  // namespace kvl
