// The Winsock UDP bind: one IPv4 and one IPv6 socket on the same port, non-blocking, woken by
// socket events so that close can end a pending receive.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <mswsock.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "os/sockaddr.h"
#include "os/udp.h"

#ifndef SIO_UDP_CONNRESET
#define SIO_UDP_CONNRESET _WSAIOW(IOC_VENDOR, 12)
#endif

namespace os {

namespace {

constexpr int kBatch = 64;

base::Error wsaFail(const char* what, int code) {
  return base::fail(std::string(what) + ": winsock error " + std::to_string(code));
}

bool startWinsock() {
  static const bool ok = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  return ok;
}

class WinUdpBind final : public UdpBind {
 public:
  WinUdpBind() { wake_ = CreateEventW(nullptr, TRUE, FALSE, nullptr); }
  ~WinUdpBind() override {
    base::ignore(close(), "teardown");
    if (wake_) CloseHandle(wake_);
  }

  base::Result<uint16_t> open(uint16_t port) override {
    base::ignore(close(), "teardown");
    if (!startWinsock()) return base::fail("bind: winsock unavailable");
    std::unique_lock lock(mu_);
    closeSockets();
    for (int attempt = 0; attempt < 8; ++attempt) {
      int err = 0;
      uint16_t got = 0;
      SOCKET s4 = openSocket(AF_INET, port, got, err);
      if (s4 == INVALID_SOCKET) {
        return err == WSAEADDRINUSE ? base::fail("bind: address already in use") : wsaFail("bind", err);
      }
      uint16_t got6 = 0;
      SOCKET s6 = openSocket(AF_INET6, got, got6, err);
      if (s6 == INVALID_SOCKET && err == WSAEADDRINUSE) {
        closesocket(s4);
        if (port != 0) break;
        continue;
      }
      // Without IPv6 the bind runs on IPv4 alone.
      socks_[0] = s4;
      socks_[1] = s6;
      for (int k = 0; k < 2; ++k) {
        if (socks_[k] == INVALID_SOCKET) continue;
        events_[k] = WSACreateEvent();
        WSAEventSelect(socks_[k], events_[k], FD_READ);
      }
      ResetEvent(wake_);
      closed_.store(false);
      return got;
    }
    return base::fail("bind: address already in use");
  }

  base::Error close() override {
    closed_.store(true);
    SetEvent(wake_);
    std::unique_lock lock(mu_);
    closeSockets();
    return {};
  }

  base::Result<int> receive(std::span<const std::span<uint8_t>> bufs, std::span<size_t> sizes,
                            std::span<Endpoint> from) override {
    std::shared_lock lock(mu_);
    size_t want = std::min({bufs.size(), sizes.size(), from.size(), size_t(kBatch)});
    if (want == 0) return base::fail("receive: no buffers");
    for (;;) {
      if (closed_.load()) return base::fail("closed");
      // Reset first, then drain: a datagram that lands after the drain sets the event again.
      for (auto& e : events_)
        if (e != WSA_INVALID_EVENT) WSAResetEvent(e);
      size_t n = 0;
      for (int k = 0; k < 2 && n < want; ++k) {
        SOCKET s = socks_[k];
        if (s == INVALID_SOCKET) continue;
        while (n < want) {
          sockaddr_storage ss;
          int len = sizeof ss;
          int r = recvfrom(s, reinterpret_cast<char*>(bufs[n].data()), int(bufs[n].size()), 0,
                           reinterpret_cast<sockaddr*>(&ss), &len);
          if (r == SOCKET_ERROR) {
            int e = WSAGetLastError();
            if (e == WSAEWOULDBLOCK) break;
            if (e == WSAEMSGSIZE || e == WSAECONNRESET || e == WSAENETRESET) continue;  // dropped
            if (closed_.load()) return base::fail("closed");
            return wsaFail("receive", e);
          }
          sizes[n] = size_t(r);
          from[n] = fromSockaddr(ss);
          ++n;
        }
      }
      if (n) return int(n);
      HANDLE wait[3];
      DWORD count = 0;
      wait[count++] = wake_;
      for (auto& e : events_)
        if (e != WSA_INVALID_EVENT) wait[count++] = e;
      WaitForMultipleObjects(count, wait, FALSE, INFINITE);
    }
  }

  base::Error send(std::span<const std::span<const uint8_t>> bufs, const Endpoint& to) override {
    std::shared_lock lock(mu_);
    if (closed_.load()) return base::fail("closed");
    bool asV4 = !to.v6 || isMappedV4(to);
    SOCKET s = socks_[asV4 ? 0 : 1];
    if (s == INVALID_SOCKET) return base::fail("send: address family not supported");
    sockaddr_storage ss;
    int len = toSockaddr(to, ss, asV4);
    for (auto& b : bufs) {
      for (;;) {
        int r = sendto(s, reinterpret_cast<const char*>(b.data()), int(b.size()), 0,
                       reinterpret_cast<const sockaddr*>(&ss), len);
        if (r != SOCKET_ERROR) break;
        int e = WSAGetLastError();
        if (e != WSAEWOULDBLOCK) return wsaFail("send", e);
        fd_set w;
        FD_ZERO(&w);
        FD_SET(s, &w);
        timeval tv{0, 100000};
        select(0, nullptr, &w, nullptr, &tv);
      }
    }
    return {};
  }

  int batchSize() override { return kBatch; }

  // Windows sockets carry no mark; only "unmarked" can be honoured.
  base::Error setMark(uint32_t mark) override {
    return mark ? base::fail("fwmark: not supported on this system") : base::Error{};
  }

 private:
  static SOCKET openSocket(int family, uint16_t port, uint16_t& bound, int& err) {
    SOCKET s = WSASocketW(family, SOCK_DGRAM, IPPROTO_UDP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) {
      err = WSAGetLastError();
      return s;
    }
    DWORD one = 1;
    if (family == AF_INET6) setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&one), sizeof one);
    // A port-unreachable answer must not fail the next receive.
    BOOL off = FALSE;
    DWORD ret = 0;
    WSAIoctl(s, SIO_UDP_CONNRESET, &off, sizeof off, nullptr, 0, &ret, nullptr, nullptr);
    int size = 4 << 20;
    setsockopt(s, SOL_SOCKET, SO_RCVBUF, reinterpret_cast<const char*>(&size), sizeof size);
    setsockopt(s, SOL_SOCKET, SO_SNDBUF, reinterpret_cast<const char*>(&size), sizeof size);
    // Exclusive use: nobody else may take the same port while we hold it.
    setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&one), sizeof one);
    u_long nb = 1;
    ioctlsocket(s, FIONBIO, &nb);
    sockaddr_storage ss{};
    int len;
    if (family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      len = sizeof *a;
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      len = sizeof *a;
    }
    if (bind(s, reinterpret_cast<sockaddr*>(&ss), len) == SOCKET_ERROR) {
      err = WSAGetLastError();
      closesocket(s);
      return INVALID_SOCKET;
    }
    len = sizeof ss;
    getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
    bound = fromSockaddr(ss).port;
    return s;
  }

  void closeSockets() {
    for (int k = 0; k < 2; ++k) {
      if (socks_[k] != INVALID_SOCKET) closesocket(socks_[k]);
      if (events_[k] != WSA_INVALID_EVENT) WSACloseEvent(events_[k]);
      socks_[k] = INVALID_SOCKET;
      events_[k] = WSA_INVALID_EVENT;
    }
  }

  std::shared_mutex mu_;  // shared: receive/send; exclusive: open/close swap the sockets
  SOCKET socks_[2] = {INVALID_SOCKET, INVALID_SOCKET};
  WSAEVENT events_[2] = {WSA_INVALID_EVENT, WSA_INVALID_EVENT};
  HANDLE wake_ = nullptr;
  std::atomic<bool> closed_{true};
};

}  // namespace

std::unique_ptr<UdpBind> newSystemUdpBind() { return std::make_unique<WinUdpBind>(); }

}  // namespace os
