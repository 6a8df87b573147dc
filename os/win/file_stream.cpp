#include <windows.h>

#include "os/file_stream.h"
#include "os/win/utf.h"

namespace os {
namespace {

base::Error lastError(const char* what) { return base::fail(std::string(what) + ": error " + std::to_string(GetLastError())); }

class WinOut : public OutFile {
 public:
  explicit WinOut(HANDLE h) : h_(h) {}
  ~WinOut() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  base::Error write(std::string_view b) override {
    while (!b.empty()) {
      DWORD n = 0;
      DWORD chunk = b.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(b.size());
      if (!WriteFile(h_, b.data(), chunk, &n, nullptr)) return lastError("write");
      b.remove_prefix(n);
    }
    return {};
  }
  base::Error close() override {
    HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    if (h == INVALID_HANDLE_VALUE) return base::fail("closed");
    bool flushed = FlushFileBuffers(h);
    DWORD saved = GetLastError();
    if (!CloseHandle(h)) return lastError("close");
    if (!flushed) {
      SetLastError(saved);
      return lastError("flush");
    }
    return {};
  }

 private:
  HANDLE h_;
};

class WinIn : public InFile {
 public:
  explicit WinIn(HANDLE h) : h_(h) {}
  ~WinIn() override { CloseHandle(h_); }
  base::Result<size_t> read(char* buf, size_t n) override {
    DWORD got = 0;
    DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
    if (!ReadFile(h_, buf, want, &got, nullptr)) return lastError("read");
    return static_cast<size_t>(got);
  }
  base::Error rewind() override {
    LARGE_INTEGER zero{};
    return SetFilePointerEx(h_, zero, nullptr, FILE_BEGIN) ? base::Error() : lastError("seek");
  }

 private:
  HANDLE h_;
};

bool isMissing(DWORD e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

}  // namespace

base::Result<std::unique_ptr<OutFile>> createFile(const std::string& path) {
  HANDLE h = CreateFileW(win::widen(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("create");
  return std::unique_ptr<OutFile>(new WinOut(h));
}

base::Result<std::unique_ptr<InFile>> openFile(const std::string& path, bool holdShared) {
  DWORD share = holdShared ? FILE_SHARE_READ : (FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE);
  HANDLE h = CreateFileW(win::widen(path).c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return lastError("open");
  return std::unique_ptr<InFile>(new WinIn(h));
}

base::Error renameFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(win::widen(from).c_str(), win::widen(to).c_str(), MOVEFILE_WRITE_THROUGH)) {
    if (isMissing(GetLastError())) return base::fail("missing");
    return lastError("rename");
  }
  return {};
}

base::Result<std::vector<std::string>> listDir(const std::string& dir) {
  WIN32_FIND_DATAW fd;
  HANDLE h = FindFirstFileW(win::widen(dir + "\\*").c_str(), &fd);
  if (h == INVALID_HANDLE_VALUE) return lastError("list");
  std::vector<std::string> out;
  do {
    std::wstring n = fd.cFileName;
    if (n == L"." || n == L"..") continue;
    out.push_back(win::narrow(n));
  } while (FindNextFileW(h, &fd));
  FindClose(h);
  return out;
}

std::string dirName(const std::string& path) {
  auto s = path.find_last_of("\\/");
  return s == std::string::npos ? "" : path.substr(0, s);
}

std::string baseName(const std::string& path) {
  auto s = path.find_last_of("\\/");
  return s == std::string::npos ? path : path.substr(s + 1);
}

}  // namespace os
