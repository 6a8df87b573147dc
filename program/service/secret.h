#pragma once
// The device secret and the device identity. The secret is kept by the service in "device.key" of
// its directory, sealed with the machine's data-protection key, and written once: a stored secret
// is never replaced, even by another process racing for the same file.
#include <string>
#include <string_view>

#include "base/error.h"

namespace program {

// DIR/device.key
std::string secretPath(const std::string& dir);

// The stored secret with surrounding white space removed; "" when no file is there.
base::Result<std::string> readSecret(const std::string& path);
// Errors: "empty", "exists" (a different secret is stored), "readback", or the failing call's.
// Storing the secret that is already there succeeds without touching the file.
base::Error writeSecret(const std::string& path, const std::string& secret);

// The machine-scope cipher with the built-in entropy (client::settings().dpapiEntropy).
base::Result<std::string> dpapi(std::string_view data, bool protect);

// "w-" and the first 16 bytes of SHA-256("kvarnel:" + guid) in lower-case hex, the GUID trimmed and
// lower-cased first; "" for an empty GUID.
std::string deviceIDFrom(std::string_view guid);
// The identity of this machine, "" when its GUID cannot be read.
std::string machineID();

// Moves a service directory owned by anyone but the system (or administrators) to
// PATH.foreign-<unix seconds> (or deletes it when the move fails), then makes the directory and
// gives it the system owner and its protected access list. Returns the moved directory's new name,
// or "" when nothing was moved.
std::string claimServiceDir(const std::string& path, int64_t nowSeconds);

}  // namespace program
