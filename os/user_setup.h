#pragma once
// The per-user places the app writes to: environment folders, the log-on Run value and keys of
// the current user, and the Wintun library carried inside the executable. Windows only; the
// Linux build reads the environment and answers "unsupported" for the rest.
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace os {

// "" when unset.
std::string envVar(const std::string& name);

// HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run: an error when the key cannot
// be opened for setting values.
base::Error setRunValue(const std::string& name, const std::string& value);
base::Error deleteRunValue(const std::string& name);
// Deletes one key (without subkeys) below HKEY_CURRENT_USER.
base::Error deleteUserKey(const std::string& path);

// The bytes of the Wintun library embedded at build time; nullopt when the build had none.
std::optional<std::string_view> embeddedWintun();

}  // namespace os
