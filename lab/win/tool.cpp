// netsh.exe and powershell.exe for the lab (built from this file with KVL_NETSH or
// KVL_POWERSHELL): the command line goes to the relay, which carries it out in the namespace;
// its output comes back in the console's OEM code page, as the real tools write to a pipe.
#include "client_win.h"

#include <cstdio>
#include <vector>

namespace {

void put(DWORD which, const std::string& textUtf8) {
  if (textUtf8.empty()) return;
  std::wstring w = kvl::wide(textUtf8);
  UINT cp = GetOEMCP();
  int n = WideCharToMultiByte(cp, 0, w.data(), int(w.size()), nullptr, 0, nullptr, nullptr);
  std::string bytes(size_t(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(cp, 0, w.data(), int(w.size()), bytes.data(), n, nullptr, nullptr);
  HANDLE h = GetStdHandle(which);
  DWORD done = 0;
  if (h && h != INVALID_HANDLE_VALUE) WriteFile(h, bytes.data(), DWORD(bytes.size()), &done, nullptr);
}

#if defined(KVL_NETSH)
bool readWhole(const std::wstring& path, std::string& out) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return false;
  char buf[65536];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(f, buf, sizeof buf, &got, nullptr)) && got) out.append(buf, got);
  CloseHandle(f);
  return ok;
}

// A script file as netsh reads it: UTF-16 with its mark, else the ANSI code page (or UTF-8 with its mark).
std::string scriptText(const std::string& raw) {
  if (raw.size() >= 2 && uint8_t(raw[0]) == 0xFF && uint8_t(raw[1]) == 0xFE)
    return kvl::utf8(reinterpret_cast<const wchar_t*>(raw.data() + 2), int((raw.size() - 2) / 2));
  if (raw.size() >= 3 && raw.compare(0, 3, "\xEF\xBB\xBF") == 0) return raw.substr(3);
  return kvl::utf8(kvl::wide(raw, CP_ACP));
}

#endif

int finish(const char* tool, const kvl::Message& req) {
  kvl::Conn c;
  kvl::Message reply;
  if (!c.open() || !c.ask(req, reply)) {
    put(STD_ERROR_HANDLE, std::string(tool) + " (lab): the relay at 127.0.0.1:" + std::to_string(kvl::relayPort()) +
                              " is not reachable\r\n");
    return 1;
  }
  if (reply.size() < 4 || reply[0] != "ok") {
    put(STD_ERROR_HANDLE, std::string(tool) + " (lab): " + (reply.size() >= 3 ? reply[2] : "a broken reply") + "\r\n");
    return 1;
  }
  int status = std::atoi(reply[1].c_str());
  // What the relay asks to be written in the Windows file system (the shortcut files).
  for (size_t i = 4; i + 1 < reply.size(); i += 2) {
    std::wstring path = kvl::wide(reply[i]);
    HANDLE f = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    DWORD done = 0;
    bool ok = f != INVALID_HANDLE_VALUE && WriteFile(f, reply[i + 1].data(), DWORD(reply[i + 1].size()), &done, nullptr);
    if (f != INVALID_HANDLE_VALUE) CloseHandle(f);
    if (!ok) {
      put(STD_ERROR_HANDLE, "Unable to save shortcut \"" + reply[i] + "\" (error " + std::to_string(GetLastError()) + ")\r\n");
      status = 1;
    }
  }
  put(STD_OUTPUT_HANDLE, reply[2]);
  put(STD_ERROR_HANDLE, reply[3]);
  return status;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; ++i) args.push_back(kvl::utf8(argv[i]));
#if defined(KVL_NETSH)
  if (!args.empty() && (args[0] == "-f" || args[0] == "-F")) {
    if (args.size() != 2) {
      put(STD_ERROR_HANDLE, "The syntax supplied for this command is not valid.\r\n");
      return 1;
    }
    std::string raw;
    if (!readWhole(kvl::wide(args[1]), raw)) {
      put(STD_ERROR_HANDLE, "The system cannot find the file specified.\r\n");
      return 1;
    }
    return finish("netsh", {"netsh-f", args[1], scriptText(raw)});
  }
  kvl::Message req{"netsh"};
  req.insert(req.end(), args.begin(), args.end());
  return finish("netsh", req);
#elif defined(KVL_POWERSHELL)
  kvl::Message req{"powershell"};
  req.insert(req.end(), args.begin(), args.end());
  return finish("powershell", req);
#else
#error "KVL_NETSH or KVL_POWERSHELL"
#endif
}
