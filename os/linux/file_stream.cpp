#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "os/file_stream.h"
#include "os/linux/sys_error.h"

namespace os {
namespace {

base::Error errnoError(const char* what) { return linux::sysError(what, errno); }

class PosixOut : public OutFile {
 public:
  explicit PosixOut(int fd) : fd_(fd) {}
  ~PosixOut() override {
    if (fd_ >= 0) ::close(fd_);
  }
  base::Error write(std::string_view b) override {
    while (!b.empty()) {
      ssize_t n = ::write(fd_, b.data(), b.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return errnoError("write");
      }
      b.remove_prefix(static_cast<size_t>(n));
    }
    return {};
  }
  base::Error close() override {
    int fd = fd_;
    fd_ = -1;
    if (fd < 0) return base::fail("closed");
    bool synced = ::fsync(fd) == 0;
    int saved = errno;
    if (::close(fd) != 0) return errnoError("close");
    if (!synced) return linux::sysError("fsync", saved);
    return {};
  }

 private:
  int fd_;
};

class PosixIn : public InFile {
 public:
  explicit PosixIn(int fd) : fd_(fd) {}
  ~PosixIn() override { ::close(fd_); }
  base::Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(fd_, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return errnoError("read");
    }
  }
  base::Error rewind() override { return ::lseek(fd_, 0, SEEK_SET) == 0 ? base::Error() : errnoError("seek"); }

 private:
  int fd_;
};

}  // namespace

base::Result<std::unique_ptr<OutFile>> createFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("create");
  return std::unique_ptr<OutFile>(new PosixOut(fd));
}

base::Result<std::unique_ptr<InFile>> openFile(const std::string& path, bool) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errnoError("open");
  return std::unique_ptr<InFile>(new PosixIn(fd));
}

base::Error renameFile(const std::string& from, const std::string& to) {
  struct stat st{};
  if (::lstat(from.c_str(), &st) != 0 && errno == ENOENT) return base::fail("missing");
  // link + unlink: fails instead of replacing an existing target.
  if (::link(from.c_str(), to.c_str()) != 0) {
    if (errno == ENOENT) return base::fail("missing");
    return errnoError("rename");
  }
  if (::unlink(from.c_str()) != 0) {
    auto e = errnoError("rename");
    ::unlink(to.c_str());
    return e;
  }
  return {};
}

base::Result<std::vector<std::string>> listDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (!d) return errnoError("opendir");
  std::vector<std::string> out;
  while (dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    out.emplace_back(e->d_name);
  }
  ::closedir(d);
  return out;
}

std::string dirName(const std::string& path) {
  auto s = path.find_last_of('/');
  return s == std::string::npos ? "" : path.substr(0, s);
}

std::string baseName(const std::string& path) {
  auto s = path.find_last_of('/');
  return s == std::string::npos ? path : path.substr(s + 1);
}

}  // namespace os
