// The name-resolution policy rules in the registry, read back with the registry API: the five
// values with their types and contents, and a clear that removes our keys and only ours.
#include <windows.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cwchar>
#include <map>
#include <string>
#include <vector>

#include "os/win/name_policy.h"

namespace {

const std::wstring kReal = L"SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";

struct Value {
  std::wstring name;
  DWORD type;
  std::vector<BYTE> data;
};

std::vector<Value> readValues(const std::wstring& key) {
  std::vector<Value> out;
  HKEY k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD nameLen = 256, type = 0, size = 0;
    if (RegEnumValueW(k, i, name, &nameLen, nullptr, &type, nullptr, &size) != ERROR_SUCCESS) break;
    std::vector<BYTE> data(size);
    nameLen = 256;
    RegEnumValueW(k, i, name, &nameLen, nullptr, &type, data.data(), &size);
    out.push_back({std::wstring(name, nameLen), type, data});
  }
  RegCloseKey(k);
  return out;
}

std::vector<std::wstring> subkeys(const std::wstring& key) {
  std::vector<std::wstring> out;
  HKEY k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return out;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD len = 256;
    if (RegEnumKeyExW(k, i, name, &len, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    out.emplace_back(name, len);
  }
  RegCloseKey(k);
  return out;
}

bool hasKey(const std::wstring& key) {
  HKEY k;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &k) != ERROR_SUCCESS) return false;
  RegCloseKey(k);
  return true;
}

void makeKey(const std::wstring& key, const wchar_t* value) {
  HKEY k;
  ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, key.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &k, nullptr),
            ERROR_SUCCESS);
  RegSetValueExW(k, L"Keep", 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                 static_cast<DWORD>((std::wcslen(value) + 1) * sizeof(wchar_t)));
  RegCloseKey(k);
}

std::vector<BYTE> bytesOf(const std::wstring& s) {
  auto* p = reinterpret_cast<const BYTE*>(s.data());
  return std::vector<BYTE>(p, p + s.size() * sizeof(wchar_t));
}

std::vector<BYTE> dword(DWORD v) {
  auto* p = reinterpret_cast<const BYTE*>(&v);
  return std::vector<BYTE>(p, p + 4);
}

class NamePolicy : public ::testing::Test {
 protected:
  void TearDown() override {
    for (auto& k : subkeys(kReal)) RegDeleteTreeW(HKEY_LOCAL_MACHINE, (kReal + L"\\" + k).c_str());
  }
};

TEST_F(NamePolicy, RulesAreWrittenWithExactlyTheFiveValues) {
  auto p = os::newSystemNamePolicy();
  ASSERT_FALSE(p->writeRule(0, {{"example.com", ".example.com", "пример.рф", ".пример.рф"}, "10.97.0.53"}));
  ASSERT_FALSE(p->writeRule(1, {{"b.org", ".b.org"}, "127.0.0.1"}));
  // Exactly these five (Wine lists values sorted by name, so the order is not checked here).
  auto v = readValues(kReal + L"\\Kvarnel-0");
  ASSERT_EQ(v.size(), 5u);
  std::map<std::wstring, Value> by;
  for (auto& x : v) by[x.name] = x;
  EXPECT_EQ(by[L"Version"].type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(by[L"Version"].data, dword(2));
  EXPECT_EQ(by[L"Name"].type, static_cast<DWORD>(REG_MULTI_SZ));
  EXPECT_EQ(by[L"Name"].data, bytesOf(std::wstring(L"example.com\0.example.com\0пример.рф\0.пример.рф\0\0", 47)));
  EXPECT_EQ(by[L"GenericDNSServers"].type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(by[L"GenericDNSServers"].data, bytesOf(std::wstring(L"10.97.0.53\0", 11)));
  EXPECT_EQ(by[L"ConfigOptions"].type, static_cast<DWORD>(REG_DWORD));
  EXPECT_EQ(by[L"ConfigOptions"].data, dword(8));
  EXPECT_EQ(by[L"IPSECCARestriction"].type, static_cast<DWORD>(REG_SZ));
  EXPECT_EQ(by[L"IPSECCARestriction"].data, bytesOf(std::wstring(L"\0", 1)));
  by.clear();
  for (auto& x : readValues(kReal + L"\\Kvarnel-1")) by[x.name] = x;
  ASSERT_EQ(by.size(), 5u);
  EXPECT_EQ(by[L"Name"].data, bytesOf(std::wstring(L"b.org\0.b.org\0\0", 14)));
  EXPECT_EQ(by[L"GenericDNSServers"].data, bytesOf(std::wstring(L"127.0.0.1\0", 10)));

  // The same number again replaces the rule's values.
  ASSERT_FALSE(p->writeRule(0, {{"c.net", ".c.net"}, "127.0.0.1"}));
  by.clear();
  for (auto& x : readValues(kReal + L"\\Kvarnel-0")) by[x.name] = x;
  ASSERT_EQ(by.size(), 5u);
  EXPECT_EQ(by[L"Name"].data, bytesOf(std::wstring(L"c.net\0.c.net\0\0", 14)));
  EXPECT_EQ(by[L"GenericDNSServers"].data, bytesOf(std::wstring(L"127.0.0.1\0", 10)));
}

TEST_F(NamePolicy, ClearRemovesOurKeysAndNoOther) {
  auto p = os::newSystemNamePolicy();
  ASSERT_FALSE(p->writeRule(0, {{"a.com", ".a.com"}, "127.0.0.1"}));
  ASSERT_FALSE(p->writeRule(1, {{"b.com", ".b.com"}, "127.0.0.1"}));
  // A rule of ours that somebody gave a subkey still goes whole.
  makeKey(kReal + L"\\Kvarnel-1\\Extra", L"x");
  makeKey(kReal + L"\\{6A1E2B3C-0000-4000-8000-000000000001}", L"corporate rule");
  makeKey(kReal + L"\\XKvarnel-1", L"lookalike");
  makeKey(kReal + L"\\Kvarnel", L"no dash");
  EXPECT_TRUE(p->clearRules().empty());
  auto left = subkeys(kReal);
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::wstring>{L"Kvarnel", L"XKvarnel-1", L"{6A1E2B3C-0000-4000-8000-000000000001}"}));
  EXPECT_EQ(readValues(kReal + L"\\{6A1E2B3C-0000-4000-8000-000000000001}").size(), 1u);
  // Nothing of ours left: a second clear has nothing to do.
  EXPECT_TRUE(p->clearRules().empty());
}

TEST_F(NamePolicy, AMissingPolicyTableIsNoFailure) {
  auto p = os::win::newRegistryNamePolicy(L"SOFTWARE\\KvarnelTest-" + std::to_wstring(GetCurrentProcessId()) +
                                          L"\\DnsPolicyConfig");
  EXPECT_TRUE(p->clearRules().empty());
}

TEST_F(NamePolicy, NamesThatWouldCutTheListAreRefused) {
  auto p = os::newSystemNamePolicy();
  struct Case {
    os::NameRule rule;
    std::string err;
  };
  std::vector<Case> cases = {
      {{{"a.com", "", "b.com"}, "127.0.0.1"}, "names"},
      {{{std::string("a.com\0b.com", 11)}, "127.0.0.1"}, "names"},
      {{{"a.com", ".a.com"}, ""}, "server"},
  };
  for (auto& c : cases) EXPECT_EQ(base::text(p->writeRule(0, c.rule)), c.err);
  EXPECT_FALSE(hasKey(kReal + L"\\Kvarnel-0")) << "a refused rule left a key";
}

TEST_F(NamePolicy, FlushReachesTheResolver) { EXPECT_TRUE(os::newSystemNamePolicy()->flushCache()); }

}  // namespace
