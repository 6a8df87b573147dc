#pragma once
// Recording fakes of the network setup's reach into the system.
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "os/file.h"
#include "os/name_policy.h"
#include "os/runner.h"
#include "os/traffic_filter.h"

namespace network_test {

// Every command as one line, "program arg arg ..."; a script run also records the script's text.
struct FakeRunner {
  std::mutex mu;
  std::vector<std::string> lines;
  std::vector<std::string> scripts;
  // Commands whose line starts with a key fail with the value as the error.
  std::map<std::string, std::string> failures;
  std::string output;  // what every command prints

  os::CommandOutput operator()(std::chrono::milliseconds limit, const os::Command& c) {
    std::lock_guard lock(mu);
    std::string line = c.program;
    for (auto& a : c.args) line += " " + a;
    lines.push_back(line);
    limits.push_back(limit);
    if (c.args.size() >= 1 && (c.args.front() == "-f" || c.args.back().find("routes.") != std::string::npos)) {
      auto t = os::readFile(c.args.back());
      scripts.push_back(t ? *t : "<unreadable>");
    }
    for (auto& [prefix, err] : failures) {
      if (line.rfind(prefix, 0) == 0) return {output, base::fail(err)};
    }
    return {output, {}};
  }
  std::vector<std::chrono::milliseconds> limits;
};

struct FakePolicy : os::NamePolicy {
  std::map<int, os::NameRule> rules;
  std::vector<std::string> calls;
  int failAt = -1;
  base::Error writeRule(int index, const os::NameRule& rule) override {
    calls.push_back("write " + std::to_string(index));
    if (index == failAt) return base::fail("access denied");
    rules[index] = rule;
    return {};
  }
  std::vector<base::Error> clearRules() override {
    calls.push_back("clear");
    rules.clear();
    return {};
  }
  bool flushCache() override {
    calls.push_back("flush");
    return true;
  }
};

struct FakeFilter : os::TrafficFilter {
  bool opened = false;
  int stale = 0;
  base::Error openError;
  std::vector<std::vector<os::FilterRecord>> applied;
  std::vector<os::FilterRecord> held;
  int closes = 0;
  int failEvery = 0;  // every Nth record fails to be added

  base::Result<int> open() override {
    if (openError) return openError;
    if (opened) return 0;
    opened = true;
    int s = stale;
    stale = 0;
    return s;
  }
  bool isOpen() override { return opened; }
  os::FilterApplied replace(const std::vector<os::FilterRecord>& plan) override {
    applied.push_back(plan);
    held.clear();
    os::FilterApplied a;
    for (size_t i = 0; i < plan.size(); i++) {
      if (failEvery && (i + 1) % failEvery == 0) {
        if (!a.err) a.err = base::fail("add"), a.code = 0x80320001;
        continue;
      }
      held.push_back(plan[i]);
    }
    a.held = static_cast<int>(held.size());
    return a;
  }
  void close() override {
    closes++;
    held.clear();
    opened = false;
  }
};

}  // namespace network_test
