#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shlobj.h>

#include "os/service_dir.h"
#include "os/win/utf.h"

namespace os {
namespace {

constexpr const wchar_t* kDirSDDL = L"O:SYD:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";

// FOLDERID_ProgramData.
constexpr GUID kProgramData = {0x62AB5D82, 0xFDC1, 0x4DC3, {0xA9, 0xDD, 0x07, 0x0D, 0x1D, 0x49, 0x5D, 0x97}};

}  // namespace

// The system's folder, never the caller's environment: an elevated installer runs with the user's
// variables, which the user may set, and the service with the system's, so only the system's
// known folder names one directory for both (under Wine a service's variable even differs).
std::string serviceDir() {
  PWSTR path = nullptr;
  std::wstring base = L"C:\\ProgramData";
  if (SUCCEEDED(SHGetKnownFolderPath(kProgramData, KF_FLAG_DONT_VERIFY, nullptr, &path)) && path && *path) base = path;
  CoTaskMemFree(path);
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
