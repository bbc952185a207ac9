// Tests only: the name layer's host-entry cache in DHCP mode with one
// scripted host and a refresh callback that records what it is asked.
// (Kept apart: the cache's header and the daemon's start-up settings both
// name virtualHostName.)
#pragma once

#include <string>
#include <vector>

namespace testutil {

// DHCP mode on, the host name in the cache, and every question of the
// refresh callback appended to *asked as "name/ttl" ("(probe)" for none).
// False when the name could not be cached.
bool dhcpCacheWithRecorder(const char* name, std::vector<std::string>* asked);
// The cache, its resolver, its callback and DHCP mode as before.
void resetDhcpCache();

}  // namespace testutil
