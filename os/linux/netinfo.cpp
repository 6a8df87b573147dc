#include "os/netinfo.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>

#include "os/file.h"
#include "os/linux/sys_error.h"

namespace os {

base::Result<std::vector<NetInterface>> listInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return linux::sysError("getifaddrs", errno);
  std::map<std::string, NetInterface> byName;
  std::vector<std::string> order;
  for (ifaddrs* i = list; i; i = i->ifa_next) {
    if (!i->ifa_name) continue;
    auto [it, fresh] = byName.try_emplace(i->ifa_name);
    NetInterface& n = it->second;
    if (fresh) {
      order.push_back(i->ifa_name);
      n.name = i->ifa_name;
    }
    n.up = n.up || (i->ifa_flags & IFF_UP);
    n.loopback = n.loopback || (i->ifa_flags & IFF_LOOPBACK);
    if (!i->ifa_addr) continue;
    char buf[INET6_ADDRSTRLEN];
    if (i->ifa_addr->sa_family == AF_INET) {
      auto* sin = reinterpret_cast<sockaddr_in*>(i->ifa_addr);
      if (inet_ntop(AF_INET, &sin->sin_addr, buf, sizeof buf)) n.addresses.push_back(buf);
    } else if (i->ifa_addr->sa_family == AF_INET6) {
      auto* sin6 = reinterpret_cast<sockaddr_in6*>(i->ifa_addr);
      if (inet_ntop(AF_INET6, &sin6->sin6_addr, buf, sizeof buf)) n.addresses.push_back(buf);
    }
  }
  freeifaddrs(list);
  std::vector<NetInterface> out;
  for (auto& name : order) out.push_back(std::move(byName[name]));
  return out;
}

std::string connectionFacts() {
  // The lab has no connection profile: the interface of the default route stands for it.
  auto routes = readFile("/proc/net/route");
  if (!routes) return "";
  size_t start = 0;
  const std::string& t = *routes;
  while (start < t.size()) {
    size_t end = t.find('\n', start);
    if (end == std::string::npos) end = t.size();
    std::string line = t.substr(start, end - start);
    start = end + 1;
    char iface[64], dest[16];
    if (std::sscanf(line.c_str(), "%63s %15s", iface, dest) != 2) continue;
    if (std::string(dest) != "00000000") continue;
    bool wireless = fileExists(std::string("/sys/class/net/") + iface + "/wireless");
    return wireless ? "Unrestricted 71" : "Unrestricted 6";
  }
  return "none";
}

}  // namespace os
