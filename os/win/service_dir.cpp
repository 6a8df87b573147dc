#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include "os/service_dir.h"
#include "os/win/utf.h"

namespace os {
namespace {

constexpr const wchar_t* kDirSDDL = L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

}  // namespace

std::string serviceDir() {
  wchar_t buf[MAX_PATH + 1];
  DWORD n = GetEnvironmentVariableW(L"ProgramData", buf, MAX_PATH + 1);
  std::wstring base = (n == 0 || n > MAX_PATH) ? std::wstring(L"C:\\ProgramData") : std::wstring(buf, n);
  while (!base.empty() && base.back() == L'\\') base.pop_back();
  return win::narrow(base) + "\\Kvarnel";
}

base::Result<std::string> dirOwner(const std::string& path) {
  // The link itself when the path is a junction or symbolic link: whoever planted it owns it, and
  // the owner of what it points to says nothing about the path.
  HANDLE h = CreateFileW(win::widen(path).c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    DWORD attr = GetFileAttributesW(win::widen(path).c_str());
    // A link whose own owner cannot be read is still nobody's service directory.
    if (attr != INVALID_FILE_ATTRIBUTES && (attr & FILE_ATTRIBUTE_REPARSE_POINT)) return std::string("link");
    return base::fail("owner: error " + std::to_string(code));
  }
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  DWORD rc = GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr, nullptr, &sd);
  CloseHandle(h);
  if (rc != ERROR_SUCCESS) return base::fail("owner: error " + std::to_string(rc));
  LPWSTR text = nullptr;
  if (!owner || !ConvertSidToStringSidW(owner, &text)) {
    DWORD code = GetLastError();
    LocalFree(sd);
    return base::fail("owner: error " + std::to_string(code));
  }
  std::string out = win::narrow(text);
  LocalFree(text);
  LocalFree(sd);
  return out;
}

bool trustedOwner(const std::string& owner) { return owner == "S-1-5-18" || owner == "S-1-5-32-544"; }

base::Error protectServiceDir(const std::string& path) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(kDirSDDL, SDDL_REVISION_1, &sd, nullptr)) {
    return base::fail("sddl: error " + std::to_string(GetLastError()));
  }
  PSID owner = nullptr;
  PACL dacl = nullptr;
  BOOL defaulted = FALSE, present = FALSE;
  GetSecurityDescriptorOwner(sd, &owner, &defaulted);
  GetSecurityDescriptorDacl(sd, &present, &dacl, &defaulted);
  std::wstring w = win::widen(path);
  DWORD rc = SetNamedSecurityInfoW(w.data(), SE_FILE_OBJECT,
                                   OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION |
                                       PROTECTED_DACL_SECURITY_INFORMATION,
                                   owner, nullptr, dacl, nullptr);
  LocalFree(sd);
  if (rc != ERROR_SUCCESS) return base::fail("acl: error " + std::to_string(rc));
  return {};
}

}  // namespace os
