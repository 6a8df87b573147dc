#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <memory>

#include "os/netinfo.h"
#include "os/runner.h"
#include "os/win/utf.h"

namespace os {
namespace {

std::string addressText(const SOCKADDR* sa) {
  if (!sa) return "";
  wchar_t buf[64];
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (InetNtopW(AF_INET, &in->sin_addr, buf, 64)) return win::narrow(buf);
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (InetNtopW(AF_INET6, &in6->sin6_addr, buf, 64)) return win::narrow(buf);
  }
  return "";
}

}  // namespace

base::Result<std::vector<NetInterface>> listInterfaces() {
  ULONG flags = GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER;
  ULONG size = 16384;
  std::unique_ptr<char[]> buf;
  ULONG r = ERROR_BUFFER_OVERFLOW;
  // The list may grow between the size query and the read: a few rounds.
  for (int round = 0; round < 4 && r == ERROR_BUFFER_OVERFLOW; ++round) {
    buf.reset(new char[size]);
    r = GetAdaptersAddresses(AF_UNSPEC, flags, nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()), &size);
  }
  if (r == ERROR_NO_DATA) return std::vector<NetInterface>{};
  if (r != NO_ERROR) return base::fail("interfaces: error " + std::to_string(r));
  std::vector<NetInterface> out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.get()); a; a = a->Next) {
    NetInterface n;
    n.name = a->FriendlyName ? win::narrow(a->FriendlyName) : "";
    n.up = a->OperStatus == IfOperStatusUp;
    n.loopback = a->IfType == IF_TYPE_SOFTWARE_LOOPBACK;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      std::string t = addressText(u->Address.lpSockaddr);
      if (!t.empty()) n.addresses.push_back(std::move(t));
    }
    out.push_back(std::move(n));
  }
  return out;
}

std::string connectionFacts() {
  Command c;
  c.program = "powershell.exe";
  c.args = {"-NoProfile", "-NonInteractive", "-Command",
            "$ErrorActionPreference='Stop';[void][Windows.Networking.Connectivity.NetworkInformation,"
            "Windows.Networking.Connectivity,ContentType=WindowsRuntime];"
            "$p=[Windows.Networking.Connectivity.NetworkInformation]::GetInternetConnectionProfile();"
            "if($p -eq $null){'none';exit};$c=$p.GetConnectionCost().NetworkCostType;"
            "$t=$p.NetworkAdapter.IanaInterfaceType;\"$c $t\""};
  // Its answer is one short line; the exit status tells nothing more.
  c.withErrors = false;
  c.outputBound = 4096;
  auto r = outputWithin(std::chrono::seconds(8), c);
  if (r.err && (r.err.is("timeout") || r.err.message().rfind("start:", 0) == 0)) return "";
  std::string t = r.output;
  size_t a = t.find_first_not_of(" \t\r\n");
  if (a == std::string::npos) return "";
  size_t b = t.find_last_not_of(" \t\r\n");
  return t.substr(a, b - a + 1);
}

}  // namespace os
