// The name-service cache: every host name and peer address of the system
// resolves through here.
#pragma once

// The local host's official name, or null when it cannot be had.  The
// environment variable VIRTUAL_HOSTNAME, when set, is the answer (read on
// every call).  Locked; the text stays valid until the process changes the
// environment or the name.
const char* nq_getmyhostname2();

// Replaces the cache's debug mask (the library's debug classes).
void ns_setDebugMask_(unsigned mask);
