#include <windows.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

// The executable sits at the top of the build tree; the test binary two levels below it.
static std::wstring exePath() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring p(self);
  for (int up = 0; up < 3; ++up) p = p.substr(0, p.find_last_of(L"\\/"));
  return p + L"\\" + KV_EXE_NAME;
}

static std::wstring ownDir() {
  wchar_t self[MAX_PATH];
  GetModuleFileNameW(nullptr, self, MAX_PATH);
  std::wstring p(self);
  return p.substr(0, p.find_last_of(L"\\/"));
}

// The DLL names of the executable's load-time import table, in lower case.
static std::vector<std::string> loadTimeImports(const std::wstring& path) {
  std::vector<char> f;
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h != INVALID_HANDLE_VALUE) {
    LARGE_INTEGER size{};
    GetFileSizeEx(h, &size);
    f.resize(static_cast<size_t>(size.QuadPart));
    DWORD got = 0;
    if (!ReadFile(h, f.data(), static_cast<DWORD>(f.size()), &got, nullptr) || got != f.size()) f.clear();
    CloseHandle(h);
  }
  std::vector<std::string> out;
  if (f.size() < sizeof(IMAGE_DOS_HEADER)) return out;
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(f.data());
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS64*>(f.data() + dos->e_lfanew);
  auto* sections = IMAGE_FIRST_SECTION(nt);
  auto offset = [&](DWORD rva) -> size_t {
    for (int i = 0; i < nt->FileHeader.NumberOfSections; ++i) {
      const auto& s = sections[i];
      if (rva >= s.VirtualAddress && rva < s.VirtualAddress + std::max(s.Misc.VirtualSize, s.SizeOfRawData))
        return rva - s.VirtualAddress + s.PointerToRawData;
    }
    return 0;
  };
  const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  size_t at = offset(dir.VirtualAddress);
  for (; at && at + sizeof(IMAGE_IMPORT_DESCRIPTOR) <= f.size(); at += sizeof(IMAGE_IMPORT_DESCRIPTOR)) {
    auto* d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR*>(f.data() + at);
    if (d->Name == 0) break;
    size_t name = offset(d->Name);
    if (!name || name >= f.size()) break;
    std::string n(f.data() + name, strnlen(f.data() + name, f.size() - name));
    for (auto& c : n) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    out.push_back(n);
  }
  return out;
}

TEST(ExeResources, VersionAndProductName) {
  std::wstring path = exePath();
  DWORD handle = 0;
  DWORD size = GetFileVersionInfoSizeW(path.c_str(), &handle);
  ASSERT_GT(size, 0u) << "no version resource in the executable";
  std::vector<uint8_t> data(size);
  ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, size, data.data()));

  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &len));
  EXPECT_EQ(fixed->dwFileVersionMS, (1u << 16) | 0u);
  EXPECT_EQ(fixed->dwFileVersionLS, (0u << 16) | 86u);

  wchar_t* product = nullptr;
  ASSERT_TRUE(VerQueryValueW(data.data(), L"\\StringFileInfo\\040904b0\\ProductName", reinterpret_cast<void**>(&product), &len));
  EXPECT_EQ(std::wstring(product), L"\u041a\u0432\u0430\u0440\u043d\u0435\u043b");  // Кварнел
}

TEST(ExeResources, IconManifestAndGuiSubsystem) {
  HMODULE exe = LoadLibraryExW(exePath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  ASSERT_NE(exe, nullptr);
  EXPECT_NE(FindResourceW(exe, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(14)), nullptr) << "icon group 1";
  HRSRC manifest = FindResourceW(exe, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
  ASSERT_NE(manifest, nullptr);
  const char* text = static_cast<const char*>(LockResource(LoadResource(exe, manifest)));
  std::string m(text, SizeofResource(exe, manifest));
  EXPECT_NE(m.find("level=\"asInvoker\""), std::string::npos);
  EXPECT_NE(m.find("PerMonitorV2"), std::string::npos);
  FreeLibrary(exe);

  HANDLE f = CreateFileW(exePath().c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(f, INVALID_HANDLE_VALUE);
  std::vector<uint8_t> head(4096);
  DWORD got = 0;
  ReadFile(f, head.data(), static_cast<DWORD>(head.size()), &got, nullptr);
  CloseHandle(f);
  auto* dos = reinterpret_cast<IMAGE_DOS_HEADER*>(head.data());
  auto* nt = reinterpret_cast<IMAGE_NT_HEADERS64*>(head.data() + dos->e_lfanew);
  EXPECT_EQ(nt->FileHeader.Machine, IMAGE_FILE_MACHINE_AMD64);
  EXPECT_EQ(nt->OptionalHeader.Magic, IMAGE_NT_OPTIONAL_HDR64_MAGIC);
  EXPECT_EQ(nt->OptionalHeader.Subsystem, IMAGE_SUBSYSTEM_WINDOWS_GUI);
}

// The loader takes a known system DLL from System32 whatever folder the program started from;
// any other load-time import it looks for beside the executable first.
TEST(ExeImports, OnlyKnownSystemDllsAreLoadTimeImports) {
  const std::set<std::string> known = {"advapi32.dll", "comdlg32.dll", "gdi32.dll", "imm32.dll", "kernel32.dll",
                                       "msvcrt.dll", "ole32.dll", "oleaut32.dll", "rpcrt4.dll", "sechost.dll",
                                       "shell32.dll", "shlwapi.dll", "user32.dll", "ws2_32.dll"};
  auto imports = loadTimeImports(exePath());
  ASSERT_FALSE(imports.empty()) << "no import table read";
  EXPECT_NE(std::find(imports.begin(), imports.end(), "kernel32.dll"), imports.end());
  for (auto& dll : imports) EXPECT_TRUE(known.count(dll)) << dll << " is loaded at start from beside the executable";
}

// The elevated copy runs from a download folder: DLLs of system names placed there must never be
// loaded. The run is an installation with a wrong hash, which ends before it changes anything.
TEST(ExeImports, DllsPlantedBesideTheElevatedCopyAreNotLoaded) {
  wchar_t tmp[MAX_PATH];
  ASSERT_GT(GetTempPathW(MAX_PATH, tmp), 0u);
  std::wstring dir = std::wstring(tmp) + L"kv-planted-" + std::to_wstring(GetCurrentProcessId());
  ASSERT_TRUE(CreateDirectoryW(dir.c_str(), nullptr) || GetLastError() == ERROR_ALREADY_EXISTS);
  // A name of its own, for the Wine key below.
  const wchar_t* copyName = L"kv-planted-test.exe";
  std::wstring exe = dir + L"\\" + copyName;
  ASSERT_TRUE(CopyFileW(exePath().c_str(), exe.c_str(), FALSE));
  // Not version.dll nor shcore.dll: Wine's own user32 and shlwapi import them (Windows' do not), and
  // Wine looks for those imports in the program's folder too. The import table test covers them.
  const std::vector<std::wstring> names = {L"winhttp.dll", L"iphlpapi.dll", L"bcrypt.dll", L"crypt32.dll",
                                           L"dnsapi.dll", L"fwpuclnt.dll"};
  std::wstring planted = ownDir() + L"\\" + KV_PLANTED_DLL;
  for (auto& n : names) {
    ASSERT_TRUE(CopyFileW(planted.c_str(), (dir + L"\\" + n).c_str(), FALSE));
    DeleteFileW((dir + L"\\loaded-" + n).c_str());
  }
  // The planted copy works: loaded by its full path, it leaves its mark.
  HMODULE probe = LoadLibraryW((dir + L"\\fwpuclnt.dll").c_str());
  ASSERT_NE(probe, nullptr);
  FreeLibrary(probe);
  ASSERT_NE(GetFileAttributesW((dir + L"\\loaded-fwpuclnt.dll").c_str()), INVALID_FILE_ATTRIBUTES);
  ASSERT_TRUE(DeleteFileW((dir + L"\\loaded-fwpuclnt.dll").c_str()));

  // Wine prefers its own builtin DLLs to any found beside a program; for this copy's name these
  // overrides make it search as Windows does for DLLs that are not known ones: the program's
  // folder first (Windows reads nothing of this key).
  std::wstring appKey = std::wstring(L"Software\\Wine\\AppDefaults\\") + copyName + L"\\DllOverrides";
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(HKEY_CURRENT_USER, appKey.c_str(), 0, nullptr, 0, KEY_SET_VALUE, nullptr, &key, nullptr),
            ERROR_SUCCESS);
  for (auto& n : names) {
    std::wstring base = n.substr(0, n.size() - 4);
    RegSetValueExW(key, base.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(L"native,builtin"), sizeof L"native,builtin");
  }
  RegCloseKey(key);
  std::wstring cmd = L"\"" + exe + L"\" --install --sha256 00";
  STARTUPINFOW si{};
  si.cb = sizeof si;
  PROCESS_INFORMATION pi{};
  ASSERT_TRUE(CreateProcessW(exe.c_str(), cmd.data(), nullptr, nullptr, FALSE, 0, nullptr, dir.c_str(), &si, &pi));
  DWORD waited = WaitForSingleObject(pi.hProcess, 120000);
  DWORD code = 0;
  GetExitCodeProcess(pi.hProcess, &code);
  if (waited != WAIT_OBJECT_0) TerminateProcess(pi.hProcess, 1);
  CloseHandle(pi.hThread);
  CloseHandle(pi.hProcess);
  RegDeleteTreeW(HKEY_CURRENT_USER, (std::wstring(L"Software\\Wine\\AppDefaults\\") + copyName).c_str());
  ASSERT_EQ(waited, WAIT_OBJECT_0) << "waited 120 s for the installer to end";
  EXPECT_EQ(code, 7u) << "the installer's hash refusal";
  for (auto& n : names) {
    std::wstring marker = dir + L"\\loaded-" + n;
    EXPECT_EQ(GetFileAttributesW(marker.c_str()), INVALID_FILE_ATTRIBUTES)
        << "the planted " << std::string(n.begin(), n.end()) << " was loaded";
    DeleteFileW(marker.c_str());
    DeleteFileW((dir + L"\\" + n).c_str());
  }
  DeleteFileW(exe.c_str());
  RemoveDirectoryW(dir.c_str());
}
