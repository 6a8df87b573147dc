#include <windows.h>

#include "os/user_setup.h"
#include "os/win/utf.h"

namespace os {
namespace {

const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

base::Error regError(const char* what, LONG rc) { return base::fail(std::string(what) + ": error " + std::to_string(rc)); }

}  // namespace

std::string envVar(const std::string& name) {
  std::wstring n = win::widen(name);
  DWORD need = GetEnvironmentVariableW(n.c_str(), nullptr, 0);
  if (need == 0) return "";
  std::wstring buf(need, L'\0');
  DWORD got = GetEnvironmentVariableW(n.c_str(), buf.data(), need);
  if (got == 0 || got >= need) return "";
  buf.resize(got);
  return win::narrow(buf);
}

base::Error setRunValue(const std::string& name, const std::string& value) {
  HKEY k = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &k);
  if (rc != ERROR_SUCCESS) return regError("open", rc);
  std::wstring v = win::widen(value);
  rc = RegSetValueExW(k, win::widen(name).c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(v.c_str()),
                      static_cast<DWORD>((v.size() + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
  return rc == ERROR_SUCCESS ? base::Error() : regError("set", rc);
}

base::Error deleteRunValue(const std::string& name) {
  HKEY k = nullptr;
  LONG rc = RegOpenKeyExW(HKEY_CURRENT_USER, kRunKey, 0, KEY_SET_VALUE, &k);
  if (rc != ERROR_SUCCESS) return regError("open", rc);
  rc = RegDeleteValueW(k, win::widen(name).c_str());
  RegCloseKey(k);
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND ? base::Error() : regError("delete", rc);
}

base::Error deleteUserKey(const std::string& path) {
  LONG rc = RegDeleteKeyW(HKEY_CURRENT_USER, win::widen(path).c_str());
  return rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND ? base::Error() : regError("delete", rc);
}

std::optional<std::string_view> embeddedWintun() {
  // Resource "WINTUN" of type RCDATA, present only when the build named the library.
  HRSRC r = FindResourceW(nullptr, L"WINTUN", MAKEINTRESOURCEW(10));
  if (!r) return std::nullopt;
  HGLOBAL g = LoadResource(nullptr, r);
  DWORD size = SizeofResource(nullptr, r);
  const void* p = g ? LockResource(g) : nullptr;
  if (!p || size == 0) return std::nullopt;
  return std::string_view(static_cast<const char*>(p), size);
}

}  // namespace os
