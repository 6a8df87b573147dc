#pragma once
// The lab's stand-in of the name-resolution policy: the resolver file of the service's network
// namespace (for `ip netns exec`, /etc/netns/NAME/resolv.conf). A resolver file cannot send some
// names to one server and the rest elsewhere, so listed-only steering is approximated: while a
// rule points at a real server (10.97.0.53), every name goes there, and the steering resolver
// answers unlisted names itself through the host's servers; while the rules point at a loopback
// address (nothing answers), the file keeps the host's servers, and the listed ranges stay
// blocked by the filter table. The rules are written into the file as comment lines, so a test
// can read them back. The file is rewritten in place, so that bind mounts of it see each change.
#include <memory>
#include <string>
#include <vector>

#include "os/name_policy.h"

namespace os::linux {

// HOST_SERVERS: the namespace's own resolvers, written when no rule of ours is left.
std::unique_ptr<NamePolicy> newResolverFilePolicy(std::string path, std::vector<std::string> hostServers);

}  // namespace os::linux
