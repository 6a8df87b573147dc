// The interface list as the address watch reads it, and the connection query under Wine (which has
// no connectivity interface: the answer must be an empty text, never a hang or a crash).
#include <winsock2.h>
#include <ws2tcpip.h>

#include <gtest/gtest.h>

#include "os/netinfo.h"

namespace {

bool parses(const std::string& a) {
  unsigned char buf[16];
  return InetPtonA(AF_INET, a.c_str(), buf) == 1 || InetPtonA(AF_INET6, a.c_str(), buf) == 1;
}

TEST(NetInfo, InterfacesWithTheirAddresses) {
  auto list = os::listInterfaces();
  ASSERT_TRUE(list.ok()) << list.err.message();
  bool loopback = false;
  for (auto& n : *list) {
    EXPECT_FALSE(n.name.empty());
    for (auto& a : n.addresses) EXPECT_TRUE(parses(a)) << n.name << ": " << a;
    if (n.loopback) {
      for (auto& a : n.addresses) loopback = loopback || a == "127.0.0.1";
    }
  }
  EXPECT_TRUE(loopback) << "no loopback interface with 127.0.0.1";
}

TEST(NetInfo, ConnectionFactsAreOneLineOrNothing) {
  std::string f = os::connectionFacts();
  EXPECT_EQ(f.find_first_of("\r\n"), std::string::npos) << f;
}

}  // namespace
