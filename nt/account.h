// Accounts of users and groups as the cluster sees them: every account and
// group comes from the name service switch (passwd and group); the mapping
// between cluster user names and accounts is in idmap.h.
//
// Any thread; results that point at records stay valid until the calling
// thread's next call of the same function.
#pragma once

#include <pwd.h>

#include <string>
#include <vector>

#include "nt/idmap.h"

// The group of that name: 1 with its listed members in *members (in the
// group file's order), 0 when the name is not a group.  The name service
// lists only supplementary members: users whose primary group it is are
// not among them.
int getgrnamMembers_(const char* name, std::vector<std::string>* members);

// The home directory of the cluster user into buf (size bytes).  0, or -1
// (null user, unknown user, or SKIP_WIN_HOMEDIR "y"/"yes" in any case).
int getUserHomeDir(const char* user, char* buf, int size);
// There are no roaming profiles here: -1, logged.
int getUserProfilePath(const char* user, char* buf, int size);
// The group whose members administer this host: the environment variable
// NQX_ADMIN_GROUP, default "root".
const char* adminGroupName();
// 1 when the cluster user administers the host: uid 0, or a member of the
// administrators' group (primary or supplementary).  Only this host can be
// asked (host null, or this host's name): another host gives -1, as do an
// unknown user or a failing name service.
int isAdminOfHost(const char* host, const char* user);
// This computer's name in lower case into buf (512 bytes).  0 or -1.
int getCurrentComputerName(char* buf);
