#include "os/win/name_policy.h"

#include <windows.h>

#include "os/dns_cache.h"
#include "os/uninstall.h"
#include "os/win/utf.h"

namespace os::win {
namespace {

constexpr std::wstring_view kOurs = L"Kvarnel-";

base::Error regFail(const std::string& what, LSTATUS code) {
  return base::fail(what + ": error " + std::to_string(code));
}

class RegistryPolicy : public NamePolicy {
 public:
  explicit RegistryPolicy(std::wstring key) : key_(std::move(key)) {}

  base::Error writeRule(int index, const NameRule& rule) override {
    if (index < 0) return base::fail("rule");
    // REG_MULTI_SZ ends at the first empty entry and splits at NUL: such a name would silently
    // cut or change the list.
    std::wstring multi;
    for (auto& n : rule.names) {
      if (n.empty() || n.find('\0') != std::string::npos) return base::fail("names");
      multi += widen(n);
      multi += L'\0';
    }
    multi += L'\0';
    if (rule.server.empty() || rule.server.find('\0') != std::string::npos) return base::fail("server");
    std::wstring server = widen(rule.server);

    std::wstring name = std::wstring(kOurs) + std::to_wstring(index);
    HKEY k = nullptr;
    LSTATUS s = RegCreateKeyExW(HKEY_LOCAL_MACHINE, (key_ + L"\\" + name).c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                nullptr, &k, nullptr);
    if (s != ERROR_SUCCESS) return regFail("create " + narrow(name), s);
    DWORD version = 2, options = 8;
    wchar_t none = 0;
    // All five are attempted; the first failure is the answer.
    struct Value {
      const wchar_t* name;
      DWORD type;
      const void* data;
      size_t bytes;
    } values[] = {
        {L"Version", REG_DWORD, &version, sizeof version},
        {L"Name", REG_MULTI_SZ, multi.data(), multi.size() * sizeof(wchar_t)},
        {L"GenericDNSServers", REG_SZ, server.c_str(), (server.size() + 1) * sizeof(wchar_t)},
        {L"ConfigOptions", REG_DWORD, &options, sizeof options},
        {L"IPSECCARestriction", REG_SZ, &none, sizeof none},
    };
    base::Error first;
    for (auto& v : values) {
      s = RegSetValueExW(k, v.name, 0, v.type, static_cast<const BYTE*>(v.data), static_cast<DWORD>(v.bytes));
      if (s != ERROR_SUCCESS && !first) first = regFail("set " + narrow(v.name), s);
    }
    RegCloseKey(k);
    return first;
  }

  std::vector<base::Error> clearRules() override {
    std::vector<base::Error> failed;
    clearOurRules(key_, failed);
    return failed;
  }

  bool flushCache() override { return flushResolverCache(); }

 private:
  std::wstring key_;
};

}  // namespace

int clearOurRules(const std::wstring& policyKey, std::vector<base::Error>& failed) {
  HKEY k = nullptr;
  if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, policyKey.c_str(), 0, KEY_ENUMERATE_SUB_KEYS | KEY_QUERY_VALUE, &k) !=
      ERROR_SUCCESS) {
    return 0;
  }
  std::vector<std::wstring> ours;
  for (DWORD i = 0;; ++i) {
    wchar_t name[256];
    DWORD len = 256;
    LSTATUS s = RegEnumKeyExW(k, i, name, &len, nullptr, nullptr, nullptr, nullptr);
    if (s == ERROR_MORE_DATA) continue;  // longer than any key name of ours
    if (s != ERROR_SUCCESS) break;
    std::wstring_view n(name, len);
    if (n.substr(0, kOurs.size()) == kOurs) ours.emplace_back(n);
  }
  RegCloseKey(k);
  int removed = 0;
  for (auto& n : ours) {
    LSTATUS s = RegDeleteTreeW(HKEY_LOCAL_MACHINE, (policyKey + L"\\" + n).c_str());
    if (s == ERROR_SUCCESS) s = RegDeleteKeyW(HKEY_LOCAL_MACHINE, (policyKey + L"\\" + n).c_str());
    if (s == ERROR_SUCCESS) ++removed;
    else if (s != ERROR_FILE_NOT_FOUND) failed.push_back(regFail("delete " + narrow(n), s));
  }
  return removed;
}

std::unique_ptr<NamePolicy> newRegistryNamePolicy(std::wstring policyKey) {
  return std::make_unique<RegistryPolicy>(std::move(policyKey));
}

}  // namespace os::win

namespace os {
std::unique_ptr<NamePolicy> newSystemNamePolicy() { return win::newRegistryNamePolicy(win::kPolicyConfigKey); }

PolicyRemoval removePolicyRules() {
  std::vector<base::Error> failed;
  PolicyRemoval out;
  out.removed = win::clearOurRules(win::kPolicyConfigKey, failed);
  if (!failed.empty()) out.err = failed.front();
  return out;
}
}  // namespace os
