// User tokens: who a program the system starts runs as.
//
// A token is the account a program runs under: the user, its uid, its
// primary gid and its groups.  The current token is process-wide and used
// by one thread at a time; a job start takes it over.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

struct ntUserToken {
    std::string user;  // cluster user name
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups, the primary one included
};

// The token of the user the process last switched to, or null: programs
// are then started as the process's own user.  Owned by whoever set it;
// procStart_ takes it over (and clears it) for a job start.
extern ntUserToken* hCurrentUserToken_;
// The terminal session the token is to carry; 0 for none.
extern int tokenSessionId;
