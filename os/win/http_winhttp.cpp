// HTTPS over WinHTTP in synchronous mode. Two process-wide sessions (proxy from the environment,
// or none); every request has keep-alive off, so its connection closes with it and is never
// reused: a reused connection that died after the request went out could be sent on again.
// WinHTTP's time-outs are per operation, so every blocking call gets what is left of the overall
// limit.
#include <windows.h>
#include <winhttp.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "os/http.h"
#include "os/http_backend.h"
#include "os/win/utf.h"

namespace os {
namespace {

using Clock = std::chrono::steady_clock;

struct Handle {
  HINTERNET h = nullptr;
  Handle() = default;
  explicit Handle(HINTERNET x) : h(x) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() {
    if (h) WinHttpCloseHandle(h);
  }
};

std::wstring envVar(const wchar_t* name) {
  wchar_t buf[2048];
  DWORD n = GetEnvironmentVariableW(name, buf, 2048);
  if (n == 0 || n >= 2048) return L"";
  return std::wstring(buf, n);
}

std::wstring firstEnv(const wchar_t* a, const wchar_t* b) {
  auto v = envVar(a);
  return v.empty() ? envVar(b) : v;
}

// "http://host:port/" as the environment gives it, to WinHTTP's "host:port".
std::wstring proxyServer(std::wstring v) {
  auto scheme = v.find(L"://");
  if (scheme != std::wstring::npos) v = v.substr(scheme + 3);
  auto at = v.rfind(L'@');
  if (at != std::wstring::npos) v = v.substr(at + 1);
  auto slash = v.find(L'/');
  if (slash != std::wstring::npos) v = v.substr(0, slash);
  return v;
}

// A session that uses a proxy only when the process environment names one.
HINTERNET openSession(bool envProxy) {
  std::wstring list, bypass;
  if (envProxy) {
    auto https = firstEnv(L"HTTPS_PROXY", L"https_proxy");
    auto http = firstEnv(L"HTTP_PROXY", L"http_proxy");
    if (!https.empty()) list += L"https=" + proxyServer(https);
    if (!http.empty()) list += (list.empty() ? L"" : L";") + (L"http=" + proxyServer(http));
    bypass = firstEnv(L"NO_PROXY", L"no_proxy");
    for (auto& c : bypass)
      if (c == L',') c = L';';
  }
  if (list.empty()) return WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NO_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  return WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_NAMED_PROXY, list.c_str(),
                     bypass.empty() ? WINHTTP_NO_PROXY_BYPASS : bypass.c_str(), 0);
}

HINTERNET sharedSession(bool envProxy) {
  static HINTERNET withEnv = openSession(true);
  static HINTERNET direct = openSession(false);
  return envProxy ? withEnv : direct;
}

base::Error winError(DWORD code) {
  if (code == ERROR_WINHTTP_TIMEOUT || code == ERROR_WINHTTP_OPERATION_CANCELLED) return base::fail("timeout");
  return base::fail("http: error " + std::to_string(code));
}

}  // namespace

void setHttpCaFile(const std::string&) {}

base::Result<HttpResponse> httpSendOne(const HttpRequest& req) {
  if (auto err = checkHeaders(req)) return err;
  auto deadline = Clock::now() + std::chrono::milliseconds(req.timeoutMs);
  auto left = [&]() -> int {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return ms > 0 ? static_cast<int>(ms) : 0;
  };

  std::wstring url = win::widen(req.url);
  URL_COMPONENTS uc{};
  uc.dwStructSize = sizeof uc;
  uc.dwSchemeLength = uc.dwHostNameLength = uc.dwUrlPathLength = uc.dwExtraInfoLength = static_cast<DWORD>(-1);
  if (!WinHttpCrackUrl(url.c_str(), 0, 0, &uc)) return base::fail("http: bad url");
  if (uc.nScheme != INTERNET_SCHEME_HTTPS && uc.nScheme != INTERNET_SCHEME_HTTP) return base::fail("http: bad url");
  std::wstring host(uc.lpszHostName, uc.dwHostNameLength);
  std::wstring path(uc.lpszUrlPath, uc.dwUrlPathLength);
  path.append(uc.lpszExtraInfo, uc.dwExtraInfoLength);
  if (path.empty()) path = L"/";

  // The protocol versions are a session's setting, so such a request gets a session of its own.
  Handle own;
  HINTERNET session = nullptr;
  if (req.tls12) {
    own.h = openSession(req.envProxy);
    session = own.h;
  } else {
    session = sharedSession(req.envProxy);
  }
  if (!session) return winError(GetLastError());
  if (req.tls12) {
    // TLS 1.3 where the system has it; a system without it refuses the pair, then 1.2 alone.
    DWORD protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2 | WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_3;
    if (!WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols)) {
      protocols = WINHTTP_FLAG_SECURE_PROTOCOL_TLS1_2;
      if (!WinHttpSetOption(session, WINHTTP_OPTION_SECURE_PROTOCOLS, &protocols, sizeof protocols))
        return winError(GetLastError());
    }
  }

  Handle conn(WinHttpConnect(session, host.c_str(), uc.nPort, 0));
  if (!conn.h) return winError(GetLastError());
  std::wstring method = win::widen(req.method);
  Handle r(WinHttpOpenRequest(conn.h, method.c_str(), path.c_str(), nullptr, WINHTTP_NO_REFERER,
                              WINHTTP_DEFAULT_ACCEPT_TYPES, uc.nScheme == INTERNET_SCHEME_HTTPS ? WINHTTP_FLAG_SECURE : 0));
  if (!r.h) return winError(GetLastError());

  // Not every WinHTTP honours every per-operation limit; at the deadline, or once the caller
  // cancels, the request handle is closed, which ends a blocked call with an error.
  struct Watchdog {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false, fired = false, cancelled = false;
    Handle* owner = nullptr;
    std::thread t;
    ~Watchdog() {
      {
        std::lock_guard<std::mutex> lk(mu);
        done = true;
      }
      cv.notify_all();
      if (t.joinable()) t.join();
      if (fired) owner->h = nullptr;  // already closed
    }
  } dog;
  dog.owner = &r;
  dog.t = std::thread([&dog, &req, h = r.h, deadline] {
    std::unique_lock<std::mutex> lk(dog.mu);
    for (;;) {
      auto until = req.cancelled ? std::min(deadline, Clock::now() + std::chrono::milliseconds(100)) : deadline;
      if (dog.cv.wait_until(lk, until, [&] { return dog.done; })) return;
      if (req.cancelled && req.cancelled()) dog.cancelled = true;
      else if (Clock::now() < deadline) continue;
      dog.fired = true;
      WinHttpCloseHandle(h);
      return;
    }
  });
  auto ended = [&]() -> base::Error {
    std::lock_guard<std::mutex> lk(dog.mu);
    if (dog.cancelled) return base::fail("http: cancelled");
    if (dog.fired) return base::fail("timeout");
    return {};
  };
  auto failed = [&](DWORD code) {
    auto e = ended();
    return e ? e : winError(code);
  };

  DWORD policy = req.followRedirects ? WINHTTP_OPTION_REDIRECT_POLICY_DISALLOW_HTTPS_TO_HTTP
                                     : WINHTTP_OPTION_REDIRECT_POLICY_NEVER;
  WinHttpSetOption(r.h, WINHTTP_OPTION_REDIRECT_POLICY, &policy, sizeof policy);
  DWORD maxRedirects = 10;
  WinHttpSetOption(r.h, WINHTTP_OPTION_MAX_HTTP_AUTOMATIC_REDIRECTS, &maxRedirects, sizeof maxRedirects);
  DWORD off = WINHTTP_DISABLE_KEEP_ALIVE;
  WinHttpSetOption(r.h, WINHTTP_OPTION_DISABLE_FEATURE, &off, sizeof off);

  int total = left();
  int dial = req.connectTimeoutMs > 0 && req.connectTimeoutMs < total ? req.connectTimeoutMs : total;
  WinHttpSetTimeouts(r.h, dial, dial, total, total);

  std::wstring headers;
  for (const auto& [k, v] : req.headers) headers += win::widen(k) + L": " + win::widen(v) + L"\r\n";
  bool post = req.method == "POST" || !req.body.empty();
  DWORD bodyLen = static_cast<DWORD>(req.body.size());
  if (!WinHttpSendRequest(r.h, headers.empty() ? WINHTTP_NO_ADDITIONAL_HEADERS : headers.c_str(),
                          headers.empty() ? 0 : static_cast<DWORD>(-1), post ? const_cast<char*>(req.body.data()) : nullptr,
                          post ? bodyLen : 0, post ? bodyLen : 0, 0))
    return failed(GetLastError());
  int t = left();
  if (t == 0) return base::fail("timeout");
  WinHttpSetTimeouts(r.h, t, t, t, t);
  // The wait for the reply's headers has a limit of its own (90 s by default).
  DWORD wait = static_cast<DWORD>(t);
  WinHttpSetOption(r.h, WINHTTP_OPTION_RECEIVE_RESPONSE_TIMEOUT, &wait, sizeof wait);
  if (!WinHttpReceiveResponse(r.h, nullptr)) return failed(GetLastError());

  HttpResponse resp;
  DWORD status = 0, size = sizeof status;
  if (!WinHttpQueryHeaders(r.h, WINHTTP_QUERY_STATUS_CODE | WINHTTP_QUERY_FLAG_NUMBER, WINHTTP_HEADER_NAME_BY_INDEX,
                           &status, &size, WINHTTP_NO_HEADER_INDEX))
    return failed(GetLastError());
  {
    // Every Content-Length header, by index: one reply with two lengths is no reply.
    std::vector<std::string> lengths;
    for (DWORD index = 0;;) {
      wchar_t value[128];
      DWORD len = sizeof value;
      DWORD before = index;
      if (!WinHttpQueryHeaders(r.h, WINHTTP_QUERY_CONTENT_LENGTH, WINHTTP_HEADER_NAME_BY_INDEX, value, &len, &index)) {
        if (GetLastError() == ERROR_INSUFFICIENT_BUFFER) return base::fail("http: content-length");
        break;
      }
      lengths.push_back(win::narrow(std::wstring_view(value, len / sizeof(wchar_t))));
      if (index == before) break;  // no next one
    }
    if (auto err = checkContentLengths(lengths)) return err;
  }
  resp.status = static_cast<int>(status);
  if (status >= 300 && status < 400) {
    DWORD len = 0;
    WinHttpQueryHeaders(r.h, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, nullptr, &len, WINHTTP_NO_HEADER_INDEX);
    if (GetLastError() == ERROR_INSUFFICIENT_BUFFER && len > 0) {
      std::wstring loc(len / sizeof(wchar_t) + 1, L'\0');
      if (WinHttpQueryHeaders(r.h, WINHTTP_QUERY_LOCATION, WINHTTP_HEADER_NAME_BY_INDEX, loc.data(), &len,
                              WINHTTP_NO_HEADER_INDEX)) {
        loc.resize(len / sizeof(wchar_t));
        resp.location = win::narrow(loc);
      }
    }
  }
  bool stream = req.onBody && status == 200;

  // From here on there is a reply: a body that breaks off keeps the status and what arrived.
  auto broke = [&](base::Error e) {
    resp.bodyErr = std::move(e);
    return resp;
  };
  char buf[65536];
  for (;;) {
    if (req.maxBody == 0 && !stream) break;  // headers only: the body stays unread
    if (!stream && resp.body.size() >= req.maxBody) {
      // Only a byte past the limit tells whether the body was longer.
      DWORD more = 0;
      char probe;
      t = left();
      if (t == 0) break;  // the body is whole up to the limit
      WinHttpSetTimeouts(r.h, t, t, t, t);
      if (WinHttpReadData(r.h, &probe, 1, &more) && more > 0) resp.truncated = true;
      break;
    }
    t = left();
    if (t == 0) return broke(base::fail("timeout"));
    WinHttpSetTimeouts(r.h, t, t, t, t);
    // Only what has arrived: a read of a whole buffer waits for all of it, past any deadline.
    DWORD avail = 0;
    if (!WinHttpQueryDataAvailable(r.h, &avail)) return broke(failed(GetLastError()));
    if (avail == 0) break;
    if (left() == 0) return broke(base::fail("timeout"));
    size_t room = stream ? sizeof buf : req.maxBody - resp.body.size();
    DWORD want = static_cast<DWORD>(std::min<size_t>({sizeof buf, room, avail}));
    DWORD got = 0;
    if (!WinHttpReadData(r.h, buf, want, &got)) return broke(failed(GetLastError()));
    if (got == 0) break;
    if (stream) {
      if (!req.onBody(std::string_view(buf, got))) return base::fail("http: stopped");
      if (auto e = ended()) return e;
      continue;
    }
    resp.body.append(buf, got);
  }
  return resp;
}

}  // namespace os
