#pragma once
// The service half of the link: one task per connection, every answer under tunnelMu.
#include <atomic>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "base/error.h"
#include "os/link_transport.h"
#include "program/link/proto.h"

namespace program {

// The current failure episode as the restriction check sees it.
struct RestrictionStatus {
  bool holds = false;
  std::string verdict;  // "whitelist", "no_net", "entry_closed"
  bool notice = false;  // one-shot: reading it clears it
};

// What the link asks of the service. The service host fills it with the real tunnel lifecycle,
// block and secret store; tests use a recording fake.
class ServiceOps {
 public:
  virtual ~ServiceOps() = default;
  // Decodes and stores the profile document; an error means it is not a valid profile.
  virtual base::Error keepProfile(const std::string& bytes) = 0;
  virtual bool tunnelRunning() = 0;
  virtual base::Error tunnelStart() = 0;
  virtual void tunnelStop() = 0;
  // Tunnel down and traffic block released: the last app has left.
  virtual void tunnelLeave() = 0;
  // An absent secret is empty, not an error.
  virtual base::Result<std::string> readSecret() = 0;
  virtual base::Error writeSecret(const std::string& secret) = 0;
  virtual RestrictionStatus currentStatus() = 0;
  // An app connected: the block is no longer released ...
  virtual void clearBlockReleased() = 0;
  // ... and is armed (run in a task of its own).
  virtual void setBlock() = 0;
};

class LinkService {
 public:
  // tunnelMu is the lifecycle's lock: every answer and the last leave run under it.
  LinkService(ServiceOps& ops, std::mutex& tunnelMu);
  ~LinkService();  // closes and joins every connection it still serves
  LinkService(const LinkService&) = delete;
  LinkService& operator=(const LinkService&) = delete;

  // Accepts until the listener is closed; each connection is served in a thread of its own.
  void acceptLinks(os::LinkListener& listener);
  // Serves one connection until it ends, then closes it.
  void serveLink(os::LinkConn& conn);
  LinkReply answer(const std::string& op, const std::string& profile, const std::string& secret);

  int linkCount();
  // Closes every connection still open and waits for their tasks.
  void closeAll();

 private:
  struct Live {
    std::unique_ptr<os::LinkConn> conn;
    std::thread task;
    std::atomic<bool> done{false};
  };
  void reap(bool all);

  ServiceOps& ops_;
  std::mutex& tunnelMu_;
  std::mutex linkCountMu_;
  int linkCount_ = 0;
  std::mutex liveMu_;
  std::list<Live> live_;
};

}  // namespace program
