#pragma once
// The stand-ins' way to the relay: 127.0.0.1 at the port in C:\kvlab\relay.port, else 47800.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>

#include <mutex>
#include <string>

#include "proto.h"

namespace kvl {

inline std::string utf8(const wchar_t* w, int n = -1) {
  if (!w) return "";
  int len = WideCharToMultiByte(CP_UTF8, 0, w, n, nullptr, 0, nullptr, nullptr);
  std::string s(size_t(len > 0 ? len : 0), '\0');
  if (len > 0) WideCharToMultiByte(CP_UTF8, 0, w, n, s.data(), len, nullptr, nullptr);
  if (n < 0 && !s.empty()) s.pop_back();
  return s;
}
inline std::string utf8(const std::wstring& w) { return utf8(w.data(), int(w.size())); }

inline std::wstring wide(const std::string& s, UINT cp = CP_UTF8) {
  if (s.empty()) return L"";
  int len = MultiByteToWideChar(cp, 0, s.data(), int(s.size()), nullptr, 0);
  std::wstring w(size_t(len > 0 ? len : 0), L'\0');
  if (len > 0) MultiByteToWideChar(cp, 0, s.data(), int(s.size()), w.data(), len);
  return w;
}

inline int relayPort() {
  HANDLE f = CreateFileW(L"C:\\kvlab\\relay.port", GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return kDefaultPort;
  char buf[16] = {};
  DWORD got = 0;
  ReadFile(f, buf, sizeof buf - 1, &got, nullptr);
  CloseHandle(f);
  int port = std::atoi(buf);
  return port > 0 && port < 65536 ? port : kDefaultPort;
}

class Conn {
 public:
  Conn() = default;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  ~Conn() { close(); }

  bool open() {
    static std::once_flag once;
    std::call_once(once, [] {
      WSADATA d;
      WSAStartup(MAKEWORD(2, 2), &d);
    });
    s_ = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s_ == INVALID_SOCKET) return false;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(u_short(relayPort()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(s_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close();
      return false;
    }
    BOOL one = TRUE;
    setsockopt(s_, IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&one), sizeof one);
    return true;
  }
  bool sendAll(const char* p, size_t n) {
    while (n) {
      int w = ::send(s_, p, int(n > 0x40000000 ? 0x40000000 : n), 0);
      if (w <= 0) return false;
      p += w;
      n -= size_t(w);
    }
    return true;
  }
  bool recvAll(char* p, size_t n) {
    while (n) {
      int r = ::recv(s_, p, int(n > 0x40000000 ? 0x40000000 : n), 0);
      if (r <= 0) return false;
      p += r;
      n -= size_t(r);
    }
    return true;
  }
  bool send(const Message& m) {
    std::string s = encode(m);
    return sendAll(s.data(), s.size());
  }
  bool recv(Message& m) {
    auto rd = [this](char* p, size_t n) { return recvAll(p, n); };
    return decode(rd, m);
  }
  // One request, one reply: false when the relay could not be reached or broke off.
  bool ask(const Message& req, Message& reply) { return send(req) && recv(reply); }
  void close() {
    if (s_ != INVALID_SOCKET) closesocket(s_);
    s_ = INVALID_SOCKET;
  }
  void shutdownBoth() {
    if (s_ != INVALID_SOCKET) shutdown(s_, SD_BOTH);
  }
  SOCKET socket_() const { return s_; }

 private:
  SOCKET s_ = INVALID_SOCKET;
};

// The Win32 code of an error reply (or GEN_FAILURE when the reply is not one).
inline DWORD replyCode(const Message& m) {
  if (m.size() >= 2 && m[0] == "err") return DWORD(std::strtoul(m[1].c_str(), nullptr, 10));
  return ERROR_GEN_FAILURE;
}

}  // namespace kvl
