#pragma once
// HTTPS requests: WinHTTP on Windows, libcurl on Linux. One blocking call per request; each
// request states its own time limits, redirect rule and body limit. Every call is one attempt on
// a connection of its own, closed at its end: no request is ever sent twice by this layer (a
// reused connection that died would make either library send it again).
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace os {

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;  // sent when non-empty or when the method is POST
  int timeoutMs = 15000;    // overall, from the call to the last body byte
  int connectTimeoutMs = 0; // name lookup, connection and TLS handshake; 0: only the overall limit
  bool followRedirects = true;  // up to 10, and only to https
  // With followRedirects: only to the same scheme, host and port as the URL; a redirect
  // elsewhere fails the call ("http: redirect elsewhere"). For requests whose headers or body
  // belong to that site (the user's key, the device secret): the libraries would send all of
  // them on to any host a redirect names.
  bool sameSiteRedirects = false;
  bool envProxy = true;         // use a proxy only when the process environment names one
  size_t maxBody = 8u << 20;    // read at most this many body bytes; the rest is dropped;
                              // 0: the call ends with the headers, the body unread
  bool tls12 = false;           // refuse TLS versions below 1.2
  // When set, the body of a 200 reply goes here piece by piece instead of into the response
  // (maxBody then bounds only the bodies of other replies); returning false stops the read
  // and fails the call with "http: stopped".
  std::function<bool(std::string_view)> onBody;
  // When set, asked while the call waits (about every 100 ms on Windows, every second or sooner
  // with libcurl); once it says true the call ends with "http: cancelled".
  std::function<bool()> cancelled;
};

struct HttpResponse {
  int status = 0;
  std::string body;
  bool truncated = false;  // the body was longer than maxBody
  base::Error bodyErr{};   // the body broke off after the headers (time-out, reset); body holds
                           // what arrived
  std::string location = {};  // the Location header of a redirect that was not followed
};

// Any HTTP reply, whatever its status, is a value, also one whose body breaks off after the
// headers (bodyErr); an error means no reply (name, connection, TLS, time-out, a redirect that
// was refused) or a request refused before sending ("http: header").
base::Result<HttpResponse> httpSend(const HttpRequest& req);

// "http: header" unless every header name is a token and no value holds a control character
// other than a tab, so that no value can end its line and add headers of its own, or be cut
// short by a NUL. Both backends check it before sending.
base::Error checkHeaders(const HttpRequest& req);

// "http: content-length" when the Content-Length values of one reply (each header's text, which
// may itself list several) name more than one length: which one is meant decides where the body
// ends, so such a reply is no reply.
base::Error checkContentLengths(const std::vector<std::string>& values);

// Tests and the lab only: a PEM file of extra trusted roots (Linux). The Windows build trusts the
// system store only; tests import their CA into it.
void setHttpCaFile(const std::string& path);

}  // namespace os
