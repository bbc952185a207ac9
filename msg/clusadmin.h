// The cluster's administrators and the master's platform, as the cluster
// and host information requests report them, kept once known.
#pragma once

// 1 when exactly one of the master's host type and this host's type
// begins with "NT" (any case); the answer is kept once known.  0 when
// either query fails (logged, not kept).
int isMasterCrossPlatform();
// Replaces the cached cluster administrators by those of the local
// cluster (empty when the query or a copy fails).
void loadClusterAdmins_();
// 1 when the user is a cached administrator (letter case ignored; with
// NQX_USER_DOMAIN set, both names without their user domain), else 0.
int isClusterAdmin_(const char* user);
struct nqxAuth;
// 1 for uid 0; otherwise the cache is reloaded and the record's user name
// checked as isClusterAdmin_ does.
int isClusterAdminAuth_(const nqxAuth* auth);
// Tests only: forget the kept answer and the cached administrators.
void resetClusterAdmins_();
