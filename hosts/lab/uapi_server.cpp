/*
 * Serves the WireGuard configuration protocol for one device on a Unix socket. listen() claims the
 * path and starts an accepting thread, which gives each connection a thread of its own to answer
 * get and set requests until the stream ends or a request is malformed. The connection records are
 * guarded by mu_; a finished thread only raises its flag, and the accepting thread or stop() joins
 * it and closes its descriptor. stop() wakes the accepting thread through an eventfd.
 */
#include "hosts/lab/uapi_server.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace lab {

namespace {

bool sendAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::send(fd, s.data(), s.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    s.remove_prefix(size_t(n));
  }
  return true;
}

// The empty line after the errno line marks the end of a reply.
std::string errnoLine(int e) { return "errno=" + std::to_string(e) + "\n\n"; }

}  // namespace

void serveUapiConnection(int fd, wg::Device& dev, const ErrnoOf& errnoOf, size_t limit) {
  std::string in;
  size_t pos = 0;  // start of the unparsed input
  char buf[4096];
  // Returns the next line (without "\n"), reading more as needed; false at EOF or overflow.
  auto nextLine = [&](std::string& line) {
    for (;;) {
      // One read may bring several lines. From "get=1\n\n" the first call returns "get=1" and
      // leaves pos at 6; the next finds the empty line without reading.
      size_t nl = in.find('\n', pos);
      if (nl != std::string::npos) {
        line.assign(in, pos, nl - pos);
        pos = nl + 1;
        return true;
      }
      // Checked only when no complete line is buffered, so the unparsed input exceeds limit by at
      // most one read.
      if (in.size() - pos > limit) return false;
      if (pos > 0) {
        in.erase(0, pos);
        pos = 0;
      }
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      in.append(buf, size_t(n));
    }
  };
  std::string op;
  while (nextLine(op)) {
    if (op == "get=1") {
      std::string blank;
      if (!nextLine(blank) || !blank.empty()) {
        sendAll(fd, errnoLine(EINVAL));
        return;
      }
      auto r = dev.get();
      std::string reply;
      if (r.ok()) {
        reply = r.value;
        // Keeps the errno line on a line of its own.
        if (!reply.empty() && reply.back() != '\n') reply += '\n';
        reply += errnoLine(0);
      } else {
        reply = errnoLine(errnoOf(r.err));
      }
      if (!sendAll(fd, reply)) return;
    } else if (op == "set=1") {
      std::string body, line;
      size_t total = 0;
      bool ended = false;
      while (nextLine(line)) {
        if (line.empty()) {
          ended = true;
          break;
        }
        total += line.size() + 1;
        // Leaves ended false, so the partial body is dropped; total then tells an oversized
        // request from one whose stream ended early.
        if (total > limit) break;
        body += line;
        body += '\n';
      }
      if (!ended) {
        // Cut short: nothing of it is applied.
        sendAll(fd, errnoLine(total > limit ? EMSGSIZE : EPROTO));
        return;
      }
      auto e = dev.set(body);
      // An error from the device is reported and the connection stays open for further requests;
      // only malformed input or a failed send ends it.
      if (!sendAll(fd, errnoLine(e ? errnoOf(e) : 0))) return;
    } else {
      sendAll(fd, errnoLine(EINVAL));
      return;
    }
  }
}

base::Error UapiServer::listen(const std::string& path) {
  sockaddr_un sa{};
  if (path.size() >= sizeof sa.sun_path) return base::fail("uapi: socket path too long");
  sa.sun_family = AF_UNIX;
  std::memcpy(sa.sun_path, path.c_str(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::fail("uapi: socket");
  // A socket file nobody answers on is stale; one that answers belongs to a running daemon.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) {
    ::close(fd);
    return base::fail("uapi: address in use");
  }
  ::unlink(path.c_str());
  // The socket file gets its permissions from the umask at bind, so this makes it accessible to
  // the owner only. The umask belongs to the whole process and is put back right after.
  mode_t old = ::umask(0077);
  int b = ::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
  ::umask(old);
  if (b != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    return base::fail(std::string("uapi: bind: ") + std::strerror(errno));
  }
  wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  // The members are set before the thread starts, because acceptLoop reads them without a lock.
  listen_ = fd;
  path_ = path;
  acceptor_ = std::thread([this] { acceptLoop(); });
  return {};
}

void UapiServer::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listen_, POLLIN, 0}, {wake_, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    // The eventfd is never read, so once written it stays ready and the loop cannot miss the stop.
    if (p[1].revents) return;
    int c = ::accept4(listen_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::lock_guard l(mu_);
    // Reap the connections that ended: their descriptors are closed, their threads done.
    for (size_t i = 0; i < conns_.size();) {
      if (conns_[i].done->load()) {
        conns_[i].thread.join();
        ::close(conns_[i].fd);
        // The last record fills the gap and i stays put, so the moved record is examined next. The
        // join above must come first: assigning over a joinable thread terminates the process.
        conns_[i] = std::move(conns_.back());
        conns_.pop_back();
      } else {
        ++i;
      }
    }
    // Shared with the thread, because the record holding it may move within the vector while the
    // thread runs.
    auto done = std::make_shared<std::atomic<bool>>(false);
    conns_.push_back({std::thread([this, c, done] {
                        serveUapiConnection(c, dev_, errnoOf_);
                        // The client waits for the end of the stream: end it now, close later.
                        ::shutdown(c, SHUT_RDWR);
                        done->store(true);
                      }),
                      c, done});
  }
}

void UapiServer::stop() {
  // Makes a second call, or one without a successful listen(), do nothing.
  if (listen_ < 0) return;
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
  // Joined before mu_ is taken, since the accepting thread may need that lock to finish its round.
  // After this no connection can be added.
  acceptor_.join();
  std::lock_guard l(mu_);
  for (auto& c : conns_) ::shutdown(c.fd, SHUT_RDWR);  // ends the connections' reads
  for (auto& c : conns_) {
    c.thread.join();
    ::close(c.fd);
  }
  conns_.clear();
  ::close(listen_);
  ::close(wake_);
  listen_ = wake_ = -1;
  ::unlink(path_.c_str());
}

}  // namespace lab
