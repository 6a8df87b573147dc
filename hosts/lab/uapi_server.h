#pragma once
// The configuration protocol on a Unix socket, as wireguard-tools speak it to a userspace
// daemon: a client sends "get=1\n\n" or "set=1\n" + key=value lines + "\n" (several operations
// per connection are fine); the daemon answers a get with the device's lines, and every operation
// with "errno=N\n\n" (0 on success).
#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "wg/device.h"

namespace lab {

using ErrnoOf = std::function<int(const base::Error&)>;

// Serves one connected socket until the client closes it or sends something that is not the
// protocol. Requests beyond `limit` bytes end the connection.
void serveUapiConnection(int fd, wg::Device& dev, const ErrnoOf& errnoOf, size_t limit = 1 << 20);

class UapiServer {
 public:
  UapiServer(wg::Device& dev, ErrnoOf errnoOf) : dev_(dev), errnoOf_(std::move(errnoOf)) {}
  ~UapiServer() { stop(); }
  // Binds the socket (owner-only), replacing a stale one, and starts accepting.
  base::Error listen(const std::string& path);
  // Stops accepting, waits for the connections and removes the socket file.
  void stop();

 private:
  void acceptLoop();

  wg::Device& dev_;
  ErrnoOf errnoOf_;
  std::string path_;
  int listen_ = -1, wake_ = -1;
  std::thread acceptor_;
  struct Conn {
    std::thread thread;
    int fd = -1;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex mu_;
  std::vector<Conn> conns_;
};

}  // namespace lab
