#pragma once
// The DNS client's name-resolution policy table in the registry: rule keys "Kvarnel-N" under
// HKEY_LOCAL_MACHINE\SYSTEM\CurrentControlSet\Services\Dnscache\Parameters\DnsPolicyConfig.
#include <memory>
#include <string>
#include <vector>

#include "os/name_policy.h"

namespace os::win {

inline constexpr const wchar_t* kPolicyConfigKey = L"SYSTEM\\CurrentControlSet\\Services\\Dnscache\\Parameters\\DnsPolicyConfig";

// Deletes every key whose name begins with "Kvarnel-" under POLICYKEY (HKLM), and nothing else:
// how many went; the deletions that failed are added to FAILED.
int clearOurRules(const std::wstring& policyKey, std::vector<base::Error>& failed);

// The table under another HKLM path (tests keep theirs apart from the real one).
std::unique_ptr<NamePolicy> newRegistryNamePolicy(std::wstring policyKey);

}  // namespace os::win
