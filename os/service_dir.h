#pragma once
// The service directory's place, owner and access list.
#include <string>

#include "base/error.h"

namespace os {

// Windows: %ProgramData%\Kvarnel (C:\ProgramData when the variable is empty). Linux: the lab
// host's default, /var/lib/kvarnel; the lab names its own with --dir.
std::string serviceDir();
// The owner of PATH as text: a SID string ("S-1-5-18") on Windows, "uid:N" on Linux. A link at
// PATH is judged by its own owner, never by its target's ("link" when that cannot be read).
base::Result<std::string> dirOwner(const std::string& path);
// Windows: the local system account or the built-in administrators. Linux: root.
bool trustedOwner(const std::string& owner);
// Owner the local system account (root) and the protected owner-only access list, in one call.
base::Error protectServiceDir(const std::string& path);

}  // namespace os
