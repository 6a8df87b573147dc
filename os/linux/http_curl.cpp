// HTTPS over libcurl. Every request gets a connection of its own that is closed when the call
// ends: libcurl sends a request again, POSTs included, when a reused connection turns out dead
// after the request went out, and there is no switch for that alone. Name lookups and TLS
// sessions are shared, so a new connection mostly resumes its TLS session.
#include <curl/curl.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "os/http.h"
#include "os/http_backend.h"

namespace os {
namespace {

std::mutex caMu;
std::string caFile;

std::mutex shareMu[CURL_LOCK_DATA_LAST];

void shareLock(CURL*, curl_lock_data data, curl_lock_access, void*) { shareMu[data].lock(); }
void shareUnlock(CURL*, curl_lock_data data, void*) { shareMu[data].unlock(); }

CURLSH* sharedPool() {
  static CURLSH* share = [] {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    CURLSH* s = curl_share_init();
    curl_share_setopt(s, CURLSHOPT_LOCKFUNC, shareLock);
    curl_share_setopt(s, CURLSHOPT_UNLOCKFUNC, shareUnlock);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(s, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
    return s;
  }();
  return share;
}

struct Sink {
  HttpResponse* resp;
  size_t max;
  const HttpRequest* req = nullptr;
  CURL* easy = nullptr;
  bool stopped = false;  // the caller's body sink refused more
  bool cancelled = false;  // the caller cancelled the call
  bool interim = false;
  bool headersDone = false;  // the blank line after the final reply's headers has come
  std::vector<std::string> lengths = {};  // the Content-Length values of the reply being read
  bool badLength = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  if (sink->req->onBody) {
    long status = 0;
    curl_easy_getinfo(sink->easy, CURLINFO_RESPONSE_CODE, &status);
    if (status == 200) {
      if (sink->req->onBody(std::string_view(data, len))) return len;
      sink->stopped = true;
      return 0;
    }
  }
  size_t room = sink->max - sink->resp->body.size();
  if (len > room) {
    sink->resp->body.append(data, room);
    sink->resp->truncated = true;  // with max 0 the body stays unread
    return 0;  // stop reading; the cut body is the answer
  }
  sink->resp->body.append(data, len);
  return len;
}

// Notes where the final reply's headers end, so that a body that breaks off later still leaves
// the reply. With no room for a body the call ends there.
size_t onHeader(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  std::string_view line(data, len);
  if (line.rfind("HTTP/", 0) == 0) {
    sink->interim = line.find(" 1") == line.find(' ');
    sink->headersDone = false;  // a redirect's next reply
    sink->lengths.clear();
  }
  constexpr std::string_view name = "content-length:";
  if (line.size() >= name.size() && std::equal(name.begin(), name.end(), line.begin(), [](char a, char b) {
        return a == (b >= 'A' && b <= 'Z' ? char(b - 'A' + 'a') : b);
      })) {
    std::string_view v = line.substr(name.size());
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.remove_suffix(1);
    sink->lengths.emplace_back(v);
    if (checkContentLengths(sink->lengths)) {
      sink->badLength = true;
      return 0;  // ends the call before any of the body is taken
    }
  }
  if (!sink->interim && (line == "\r\n" || line == "\n")) {
    sink->headersDone = true;
    if (sink->max == 0) return 0;
  }
  return len;
}

// libcurl asks this while it waits; a non-zero answer ends the transfer.
int onProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto* sink = static_cast<Sink*>(user);
  if (!sink->req->cancelled()) return 0;
  sink->cancelled = true;
  return 1;
}

// Failures of reading a body, as opposed to reaching the server or following a redirect.
bool bodyFailure(CURLcode rc) {
  return rc == CURLE_RECV_ERROR || rc == CURLE_PARTIAL_FILE || rc == CURLE_OPERATION_TIMEDOUT;
}

struct Easy {
  CURL* h = curl_easy_init();
  curl_slist* headers = nullptr;
  ~Easy() {
    if (h) curl_easy_cleanup(h);
    curl_slist_free_all(headers);
  }
};

}  // namespace

void setHttpCaFile(const std::string& path) {
  std::lock_guard<std::mutex> lk(caMu);
  caFile = path;
}

base::Result<HttpResponse> httpSendOne(const HttpRequest& req) {
  if (auto err = checkHeaders(req)) return err;
  CURLSH* share = sharedPool();  // also runs the global init once
  Easy e;
  if (!e.h) return base::fail("http: init");
  HttpResponse resp;
  Sink sink{&resp, req.maxBody};
  sink.req = &req;
  sink.easy = e.h;

  curl_easy_setopt(e.h, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(e.h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e.h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e.h, CURLOPT_TIMEOUT_MS, static_cast<long>(req.timeoutMs));
  if (req.connectTimeoutMs > 0) curl_easy_setopt(e.h, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(req.connectTimeoutMs));
  if (req.followRedirects) {
    curl_easy_setopt(e.h, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e.h, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e.h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  curl_easy_setopt(e.h, CURLOPT_SHARE, share);
  curl_easy_setopt(e.h, CURLOPT_FRESH_CONNECT, 1L);
  curl_easy_setopt(e.h, CURLOPT_FORBID_REUSE, 1L);
  if (req.tls12) curl_easy_setopt(e.h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!req.envProxy) curl_easy_setopt(e.h, CURLOPT_PROXY, "");
  {
    std::lock_guard<std::mutex> lk(caMu);
    if (!caFile.empty()) curl_easy_setopt(e.h, CURLOPT_CAINFO, caFile.c_str());
  }
  if (req.method == "POST") {
    curl_easy_setopt(e.h, CURLOPT_POST, 1L);
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(e.h, CURLOPT_POSTFIELDS, req.body.data());
  } else if (req.method != "GET") {
    curl_easy_setopt(e.h, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  }
  for (const auto& [k, v] : req.headers) e.headers = curl_slist_append(e.headers, (k + ": " + v).c_str());
  e.headers = curl_slist_append(e.headers, "Expect:");
  curl_easy_setopt(e.h, CURLOPT_HTTPHEADER, e.headers);
  curl_easy_setopt(e.h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(e.h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(e.h, CURLOPT_HEADERFUNCTION, onHeader);
  curl_easy_setopt(e.h, CURLOPT_HEADERDATA, &sink);

  if (req.cancelled) {
    curl_easy_setopt(e.h, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(e.h, CURLOPT_XFERINFODATA, &sink);
    curl_easy_setopt(e.h, CURLOPT_NOPROGRESS, 0L);
  }

  CURLcode rc = curl_easy_perform(e.h);
  long status = 0;
  curl_easy_getinfo(e.h, CURLINFO_RESPONSE_CODE, &status);
  if (sink.cancelled) return base::fail("http: cancelled");
  if (sink.stopped) return base::fail("http: stopped");
  if (sink.badLength) return base::fail("http: content-length");
  if (rc == CURLE_WRITE_ERROR && (resp.truncated || (req.maxBody == 0 && sink.headersDone))) rc = CURLE_OK;
  auto failure = [&] {
    return rc == CURLE_OPERATION_TIMEDOUT ? base::fail("timeout") : base::fail(std::string("http: ") + curl_easy_strerror(rc));
  };
  if (rc != CURLE_OK && !(sink.headersDone && status > 0 && bodyFailure(rc))) return failure();
  if (rc != CURLE_OK) resp.bodyErr = failure();
  resp.status = static_cast<int>(status);
  if (status >= 300 && status < 400) {
    char* loc = nullptr;
    if (curl_easy_getinfo(e.h, CURLINFO_REDIRECT_URL, &loc) == CURLE_OK && loc) resp.location = loc;
  }
  return resp;
}

}  // namespace os
