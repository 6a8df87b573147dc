/*
 * Serves the connected apps: a thread per connection reads a line, decodes it, lets answer act on
 * the tunnel or the secret, and writes the reply. tunnelMu_ guards the tunnel's lifecycle,
 * linkCountMu_ the number of connections and liveMu_ the list of served ones. A finished thread
 * only marks its entry done; reap joins it later from another thread. acceptLinks must have
 * returned before the object is destroyed.
 */
#include "program/link/service.h"

#include <chrono>

#include "client/log.h"
#include "program/build.h"

namespace program {

LinkService::LinkService(ServiceOps& ops, std::mutex& tunnelMu) : ops_(ops), tunnelMu_(tunnelMu) {}

LinkService::~LinkService() { closeAll(); }

int LinkService::linkCount() {
  std::lock_guard<std::mutex> g(linkCountMu_);
  return linkCount_;
}

void LinkService::reap(bool all) {
  // Entries move here under liveMu_ and are joined after its release, so a slow thread does not
  // block the list. splice relinks the node in place, which keeps the thread's reference to its
  // Live valid.
  std::list<Live> finished;
  {
    std::lock_guard<std::mutex> g(liveMu_);
    for (auto it = live_.begin(); it != live_.end();) {
      // Taken before the splice, after which it belongs to the other list.
      auto next = std::next(it);
      if (all) it->conn->close();
      if (all || it->done) finished.splice(finished.end(), live_, it);
      it = next;
    }
  }
  for (auto& l : finished) {
    if (l.task.joinable()) l.task.join();
  }
}

void LinkService::closeAll() { reap(true); }

void LinkService::acceptLinks(os::LinkListener& listener) {
  for (;;) {
    auto c = listener.accept();
    if (!c) {
      if (c.err.is("closed")) return;
      // Keep accepting; the pause only keeps a persistent failure (no handles left) from spinning.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    reap(false);
    // Held until the entry is complete, so that reap never meets one without its connection or
    // thread.
    std::lock_guard<std::mutex> g(liveMu_);
    Live& l = live_.emplace_back();
    l.conn = std::move(c.value);
    l.task = std::thread([this, &l] {
      serveLink(*l.conn);
      l.done = true;
    });
  }
}

void LinkService::serveLink(os::LinkConn& conn) {
  {
    std::lock_guard<std::mutex> g(linkCountMu_);
    ++linkCount_;
    ops_.clearBlockReleased();
  }
  client::logf("svc.link open");
  // The block is armed whenever an app is connected; it may take a while, so not in the way.
  std::thread block([this] { ops_.setBlock(); });

  bool left = false;
  LineReader reader(conn, serviceReaderSize, maxLinkLine);
  for (;;) {
    auto line = reader.readLine();
    if (!line) break;
    auto req = decodeRequest(*line);
    // A line that does not decode ends the connection without a reply.
    if (!req) break;
    // Only noted here: the request still gets a normal reply, and the leave takes effect when the
    // connection ends.
    if (req->op == "leave") left = true;
    LinkReply reply = answer(req->op, req->profile, req->secret);
    if (conn.write(encodeReply(reply) + "\n")) break;
  }

  {
    std::lock_guard<std::mutex> g(linkCountMu_);
    int n = --linkCount_;
    client::logf("svc.link close left=%v links=%d", left, n);
    // Only the last app's leave takes the tunnel: another connected app may still want it.
    if (left && n == 0) {
      // Taken while linkCountMu_ is held, so code that holds tunnelMu_ must not call linkCount().
      std::lock_guard<std::mutex> t(tunnelMu_);
      ops_.tunnelLeave();
    }
  }
  conn.close();
  block.join();
}

LinkReply LinkService::answer(const std::string& op, const std::string& profile, const std::string& secret) {
  std::lock_guard<std::mutex> g(tunnelMu_);
  LinkReply r;
  r.build = buildNumber;
  // A profile may come with any op and is stored first; if that fails, the op is not carried out.
  if (!profile.empty() && ops_.keepProfile(profile)) {
    r.up = ops_.tunnelRunning();
    r.error = "profile";
    return r;
  }
  r.ok = true;
  if (op == "up") {
    if (!ops_.tunnelRunning()) {
      if (auto e = ops_.tunnelStart()) {
        client::logf("tun.fail err=%v", e);
        r.ok = false;
        r.error = e.message();
      }
    }
  } else if (op == "down") {
    if (ops_.tunnelRunning()) {
      client::logf("tun.stop by=user");
      ops_.tunnelStop();
    }
  } else if (op == "secret-get") {
    r.keeps = true;
    auto s = ops_.readSecret();
    if (!s) {
      client::logf("secret.read err=%v", s.err);
      r.ok = false;
      r.error = "secret";
    } else {
      r.secret = *s;
    }
  } else if (op == "secret-put") {
    r.keeps = true;
    if (auto e = ops_.writeSecret(secret)) {
      client::logf("secret.write err=%v", e);
      r.ok = false;
      r.error = "secret";
    }
  }
  r.up = ops_.tunnelRunning();
  if (r.up) {
    // Reading the status clears its notice, so it is read only when the reply will carry it.
    RestrictionStatus st = ops_.currentStatus();
    r.waiting = st.holds && st.verdict == "whitelist";
    r.notice = st.notice;
  }
  return r;
}

}  // namespace program
