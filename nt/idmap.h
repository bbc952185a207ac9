// Mapping between numeric user ids and cluster user names.  On this
// platform the accounts come from the name service switch (passwd); the
// cluster user name of an id is its account name.
#pragma once

// Copies the cluster user name of uid into buf (len bytes).  0, or -1 with
// nqerrno NQE_BAD_USER (no such user) or NQE_BAD_ARGS (no buffer, or the
// name does not fit).
int getNQXUserByUid_(int uid, char* buf, unsigned len);
