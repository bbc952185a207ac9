// The older host-entry cache and the local host's name as the programs of
// the batch layer know it.
//
// For now this holds virtualHostName in its least form, answered through
// the name-service cache; the older cache completes it here.
#pragma once

// The local host's name: the daemon's virtual-host override, else the
// environment variable VIRTUAL_HOSTNAME, else the official name of the
// host's own name.  Null when it cannot be had.  The text stays valid until
// the name changes.
const char* virtualHostName();
