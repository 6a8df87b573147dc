// kvarnel-lab uapi NAME: sends standard input to /var/run/wireguard/NAME.sock and prints the
// reply (the obfuscation keys that wg neither sends nor shows go through here).
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <iterator>
#include <string>

#include "hosts/lab/command.h"

namespace {

int uapiMain(const std::vector<std::string>& args) {
  if (args.size() != 1) {
    std::fprintf(stderr, "usage: kvarnel-lab uapi NAME < request\n");
    return 2;
  }
  std::string path = "/var/run/wireguard/" + args[0] + ".sock";
  sockaddr_un sa{};
  // The path must leave at least one byte free: the structure is zeroed and the copy below omits
  // the terminator, so that spare byte ends the string.
  if (path.size() >= sizeof sa.sun_path) return 2;
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    std::fprintf(stderr, "uapi: cannot connect to %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  std::string req((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
  for (size_t off = 0; off < req.size();) {
    // send may take only part of the request, so the loop goes on from off. MSG_NOSIGNAL turns a
    // closed peer into an error return instead of a SIGPIPE that would kill the process.
    ssize_t n = ::send(fd, req.data() + off, req.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return 1;
    off += size_t(n);
  }
  ::shutdown(fd, SHUT_WR);
  // The reply is copied until the peer ends the stream, and it is not interpreted: an "errno="
  // line reporting a failure still gives status 0.
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) std::fwrite(buf, 1, size_t(n), stdout);
  ::close(fd);
  return 0;
}

}  // namespace

KV_LAB_COMMAND(uapi, "uapi", "NAME < request   (talk to /var/run/wireguard/NAME.sock)", uapiMain);
