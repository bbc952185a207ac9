// The stored-password cipher setting of the cluster.
#pragma once

// Reads the cipher setting from the configuration directory.  0, or
// negative on failure.
int readAesConf(const char* confDir);
