#pragma once
// The system resolver's name-resolution policy: rules that send listed names to one server.
// Windows: keys "Kvarnel-N" under the DNS client's DnsPolicyConfig in the registry. Linux (lab):
// the network namespace's resolver file.
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace os {

struct NameRule {
  // The rule's entries as written: for each name n, n and then "." followed by n.
  std::vector<std::string> names;
  std::string server;  // an IPv4 address text the caller has checked
};

class NamePolicy {
 public:
  virtual ~NamePolicy() = default;
  // Writes rule INDEX (key "Kvarnel-" INDEX), replacing one of the same number. All values are
  // attempted; the first failure is returned. A key that cannot be created fails at once.
  virtual base::Error writeRule(int index, const NameRule& rule) = 0;
  // Removes every rule of ours (keys that start with "Kvarnel-", nothing else). Returns the
  // deletions that failed; a policy store that cannot be opened is no failure.
  virtual std::vector<base::Error> clearRules() = 0;
  // Flushes the system resolver's cache; true when the call was made.
  virtual bool flushCache() = 0;
};

// Windows: the registry and dnsapi.dll. Linux: see os/linux/name_policy.h.
std::unique_ptr<NamePolicy> newSystemNamePolicy();

}  // namespace os
