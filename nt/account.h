// Accounts of users and groups as the cluster sees them.  On this platform
// every account comes from the name service switch (passwd and group) and
// is a local account: its domain is ".".
//
// Any thread; results that point at records stay valid until the calling
// thread's next call of the same function.
#pragma once

#include <pwd.h>

#include <string>
#include <vector>

// The account record of the user, asked for twice.  Null with nqerrno
// NQE_BAD_USER when both attempts fail (no such user, or the name service
// failing).
const struct passwd* getpwnamRetry_(const char* name);
// Splits a user name into the account name (user, usize bytes) and its
// domain (domain, dsize bytes): "." for an account of the name service, the
// part before a backslash for a "DOMAIN\user" name it does not know.  0, or
// -1 with nqerrno NQE_BAD_USER (unknown plain name) or NQE_BAD_ARGS (a
// buffer too small or missing).
int getOSUserName_(const char* name, char* user, int usize, char* domain, int dsize);
// The name of the invoking user (its real uid's account) into buf (size
// bytes).  0, or -1 with nqerrno set (NQE_BAD_USER, NQE_BAD_ARGS).
int getNQXUser_(char* buf, int size);
// The group of that name: 1 with its listed members in *members (in the
// group file's order), 0 when the name is not a group.  The name service
// lists only supplementary members: users whose primary group it is are
// not among them.
int getgrnamMembers_(const char* name, std::vector<std::string>* members);
