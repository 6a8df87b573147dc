#include "os/linux/name_policy.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>

#include "base/ipaddr.h"
#include "os/dns_cache.h"
#include "os/linux/sys_error.h"

namespace os::linux {

namespace {

// A name fit for a comment line of the file: no line break, no byte that ends a field.
bool plainName(const std::string& n) {
  if (n.empty()) return false;
  for (char c : n) {
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return false;
  }
  return true;
}

class ResolverFile : public NamePolicy {
 public:
  ResolverFile(std::string path, std::vector<std::string> host) : path_(std::move(path)), host_(std::move(host)) {}

  base::Error writeRule(int index, const NameRule& rule) override {
    if (index < 0 || !base::parseIPv4(rule.server)) return base::fail("rule");
    for (auto& n : rule.names) {
      if (!plainName(n)) return base::fail("rule");
    }
    std::lock_guard lock(mu_);
    rules_[index] = rule;
    return rewrite();
  }

  std::vector<base::Error> clearRules() override {
    std::lock_guard lock(mu_);
    rules_.clear();
    if (auto e = rewrite()) return {e};
    return {};
  }

  bool flushCache() override { return os::flushResolverCache(); }

 private:
  base::Error rewrite() {
    std::string text = "# Written by the Kvarnel service.\n";
    std::vector<std::string> servers;
    auto add = [&](const std::string& s) {
      for (auto& have : servers)
        if (have == s) return;
      servers.push_back(s);
    };
    bool steered = false;
    for (auto& [index, rule] : rules_) {
      text += "# Kvarnel-" + std::to_string(index) + " server=" + rule.server + ":";
      for (auto& n : rule.names) text += " " + n;
      text += "\n";
      auto a = base::parseIPv4(rule.server);
      if (a && (*a >> 24) != 127) add(rule.server), steered = true;
    }
    if (!steered) {
      for (auto& s : host_)
        if (base::parseIPv4(s)) add(s);
    }
    for (auto& s : servers) text += "nameserver " + s + "\n";
    int fd = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return sysError("resolver file", errno);
    std::string_view rest = text;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        auto e = sysError("resolver file", errno);
        ::close(fd);
        return e;
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    if (::close(fd) != 0) return sysError("resolver file", errno);
    return {};
  }

  std::mutex mu_;
  std::string path_;
  std::vector<std::string> host_;
  std::map<int, NameRule> rules_;
};

// Without a resolver file of its own there is nothing the policy may touch.
class NoPolicy : public NamePolicy {
 public:
  base::Error writeRule(int, const NameRule&) override { return {}; }
  std::vector<base::Error> clearRules() override { return {}; }
  bool flushCache() override { return false; }
};

}  // namespace

std::unique_ptr<NamePolicy> newResolverFilePolicy(std::string path, std::vector<std::string> hostServers) {
  return std::make_unique<ResolverFile>(std::move(path), std::move(hostServers));
}

}  // namespace os::linux

namespace os {

std::unique_ptr<NamePolicy> newSystemNamePolicy() { return std::make_unique<linux::NoPolicy>(); }

}  // namespace os
