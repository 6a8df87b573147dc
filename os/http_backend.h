#pragma once
// The platform's one request (libcurl, WinHTTP) under os::httpSend, which follows some
// redirects itself (os/http_redirect.cpp).
#include <string>

#include "os/http.h"

namespace os {

// One request as the library sends it, redirects followed by the library when asked.
base::Result<HttpResponse> httpSendOne(const HttpRequest& req);

// LOCATION of a redirect from BASE as an absolute URL.
std::string resolveRedirect(const std::string& base, const std::string& location);
// Whether both URLs have the same scheme, host and port (a URL with user information never).
bool sameSite(const std::string& a, const std::string& b);

}  // namespace os
