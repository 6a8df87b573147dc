#pragma once
// Recording fakes of what the link drives: the service's operations and the window.
#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "program/link/service.h"
#include "program/window/state.h"

namespace linktest {

class FakeOps final : public program::ServiceOps {
 public:
  base::Error keepProfile(const std::string& bytes) override {
    std::lock_guard<std::mutex> g(mu);
    profiles.push_back(bytes);
    if (bytes.find("\"bad\"") != std::string::npos) return base::fail("json");
    return {};
  }
  bool tunnelRunning() override { return up; }
  base::Error tunnelStart() override {
    record("start");
    if (duringStart) duringStart();
    if (!startError.empty()) return base::fail(startError);
    up = true;
    return {};
  }
  void tunnelStop() override {
    record("stop");
    up = false;
  }
  void tunnelLeave() override {
    record("leave");
    up = false;
  }
  base::Result<std::string> readSecret() override {
    std::lock_guard<std::mutex> g(mu);
    if (secretBroken) return base::fail("decrypt");
    return secret;
  }
  base::Error writeSecret(const std::string& s) override {
    std::lock_guard<std::mutex> g(mu);
    if (secretBroken) return base::fail("decrypt");
    if (!secret.empty() && secret != s) return base::fail("exists");
    secret = s;
    return {};
  }
  program::RestrictionStatus currentStatus() override {
    std::lock_guard<std::mutex> g(mu);
    auto s = status;
    status.notice = false;
    return s;
  }
  void clearBlockReleased() override { record("unrelease"); }
  void setBlock() override { record("block"); }

  void record(const char* what) {
    std::lock_guard<std::mutex> g(mu);
    calls.push_back(what);
  }
  std::vector<std::string> callsOf(const std::string& what) {
    std::lock_guard<std::mutex> g(mu);
    std::vector<std::string> out;
    for (auto& c : calls)
      if (c == what) out.push_back(c);
    return out;
  }

  std::mutex mu;
  std::atomic<bool> up{false};
  std::function<void()> duringStart;  // runs inside the start, under the service's tunnel lock
  std::string startError;
  std::string secret;
  bool secretBroken = false;
  program::RestrictionStatus status;
  std::vector<std::string> profiles;
  std::vector<std::string> calls;
};

class FakeWindow final : public program::LinkWindow {
 public:
  program::PhaseView phase() override {
    std::lock_guard<std::mutex> g(mu);
    return view;
  }
  void setPhase(const std::string& p, const std::string& note) override {
    std::lock_guard<std::mutex> g(mu);
    view.phase = p;
    view.note = note;
    sets.push_back(p);
  }
  void trayNote(const std::string& title, const std::string& text) override {
    std::lock_guard<std::mutex> g(mu);
    notes.push_back(title + "|" + text);
  }
  std::mutex mu;
  program::PhaseView view;
  std::vector<std::string> sets;
  std::vector<std::string> notes;
};

}  // namespace linktest
