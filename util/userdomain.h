// User domains: a cluster user name is a domain, a backslash and an account
// name, or the plain account name when its domain is one of the user
// domains of NQX_USER_DOMAIN (words separated by ':' or blanks, any case);
// while NQX_USER_DOMAIN is unset "." is the one user domain.  Below the
// system layer's id mapping, since the base library's administrator lists
// compare names without their domains too.
#pragma once

#include <string>
#include <vector>

// The user domains, in the order NQX_USER_DOMAIN lists them.
std::vector<std::string> userDomains();
// 1 when the domain is a user domain (see above), else 0.
int isUserDomain(const char* domain);
// 1 when the part of the name before its first '\' is a user domain.
int hasUserDomain(const char* name);
// The part after the first '\' when that domain is a user domain, else
// the name itself (a pointer into the same text).
const char* stripUserDomain(const char* name);
