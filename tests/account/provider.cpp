#include "tests/account/provider.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "os/http.h"

namespace testing_support {

Provider& Provider::get() {
  static Provider* p = [] {
    auto* x = new Provider;
    const char* url = std::getenv("KV_PROVIDER_URL");
    const char* ca = std::getenv("KV_PROVIDER_CA");
    if (url && ca) {
      x->url_ = url;
      trustTestCA(ca);
    }
    return x;
  }();
  if (p->url_.empty()) throw std::runtime_error("no provider simulator: run through lab/provider/with-provider.sh");
  p->reset();
  return *p;
}

nlohmann::json Provider::call(const std::string& path, const nlohmann::json& body) {
  os::HttpRequest req;
  req.method = body.is_null() ? "GET" : "POST";
  req.url = url_ + path;
  if (!body.is_null()) req.body = body.dump();
  req.timeoutMs = 30000;
  req.envProxy = false;
  req.maxBody = 64u << 20;
  auto r = os::httpSend(req);
  if (!r || r->status != 200) throw std::runtime_error("simulator control failed: " + path + " " + base::text(r.err));
  return nlohmann::json::parse(r->body);
}

void Provider::reset() { call("/_control/reset", nlohmann::json::object()); }
void Provider::set(const nlohmann::json& routes) { call("/_control/set", routes); }
void Provider::state(const nlohmann::json& patch) { call("/_control/state", patch); }
nlohmann::json Provider::log() { return call("/_control/log", nullptr); }

nlohmann::json Provider::requests(const std::string& method, const std::string& path) {
  nlohmann::json out = nlohmann::json::array();
  for (auto& r : log())
    if (r["method"] == method && r["path"] == path) out.push_back(r);
  return out;
}

}  // namespace testing_support
