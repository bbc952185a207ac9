// Mapping between cluster user names, accounts and numeric user ids.
//
// A cluster user name is a domain, a backslash and an account name, or the
// plain account name when its domain is one of the user domains of
// NQX_USER_DOMAIN (words separated by ':' or blanks, any case).  Accounts
// come from the name service switch and are the computer's own: their
// domain is ".".  While NQX_USER_DOMAIN is unset "." is the one user
// domain, so cluster names are plain account names.  A numeric id is the
// account's uid.
//
// A site may replace the five mappers by an id plug-in, "zebid.so" in
// NQX_SERVERDIR, exporting getNQXUser_, getNQXUserByName_,
// getNQXUserByUid_, getOSUserName_ and getOSUid_ (C names, the arguments
// below, 0 or a library error number).  It is loaded only when owned by
// root and not writable by its group or others; a plug-in refused or
// missing an export makes every mapping fail with 83 for the life of the
// process; no plug-in file gives the defaults.  The first use (any thread)
// decides, once.
#pragma once

#include <grp.h>
#include <pwd.h>
#include <sys/types.h>

#include <ctime>
#include <string>

#include "util/userdomain.h"

// The five mappers; each returns 0, or -1 with nqerrno set (29 unknown
// user, 3 a buffer too small or no domain fits, 83 the plug-in refused).
int getNQXUser_(char* buf, unsigned len);
int getNQXUserByName_(const char* account, const char* domain, char* buf, unsigned len);
int getNQXUserByUid_(int uid, char* buf, unsigned len);
int getOSUserName_(const char* name, char* account, unsigned alen, char* domain, unsigned dlen);
int getOSUid_(const char* name, int* uid);

// The defaults behind the plug-in: 0 or a library error number.
int defGetNQXUser(char* buf, unsigned len);
int defGetNQXUserByName(const char* account, const char* domain, char* buf, unsigned len);
int defGetNQXUserByUid(int uid, char* buf, unsigned len);
int defGetOSUserName(const char* name, char* account, unsigned alen, char* domain, unsigned dlen);
int defGetOSUid(const char* name, int* uid);

// 1 when the mappers work (the plug-in, when there is one, was accepted);
// else 0 with nqerrno 83.
int idLibUsable();
// 1 makes the defaults keep the domain in every cluster name.  The
// previous value for 0 or 1; 3 (unchanged) for anything else.
int setKeepDomain4BaseCmd(int value);

// A heap copy of the first user domain under which the account exists, or
// null.
char* findUserDomain(const char* account);

// The account record of a cluster user, asked for twice.  Null with
// nqerrno 29 when both attempts fail.  Valid until the calling thread's
// next call.
const struct passwd* getpwnamRetry_(const char* name);
// The same without setting nqerrno.
const struct passwd* getpwnamTwice(const char* name);
// The group record of that name (a domain and a backslash in front are
// allowed: groups are the computer's own), asked for twice; null when both attempts fail, without
// setting nqerrno.  Valid until the calling thread's next call.
const struct group* getgrnamTwice(const char* name);
// The record with its home directory, asked for once; null with nqerrno 29.
// Valid until the calling thread's next call.
const struct passwd* getpwnamHome(const char* name);
// The id unchanged (the identity mapping of ids).
int sameId(int id);
// Up to NQX_GETPWNAM_RETRY + 1 (default 3 + 1) passes of getpwnamRetry_,
// a second apart, logged under the caller's name.
const struct passwd* getpwnamRetry(const char* name, const char* caller);
// The record through a cache: a found user is kept a day, a missing one a
// minute.  Valid until the calling thread's next call.
const struct passwd* getpwnqxuserEnh(const char* name);
// One entry of that cache: the time of the last lookup and what it found.
struct userCacheEntry {
    time_t when = 0;
    bool found = false;  // false: the user was missing
    std::string name;
    uid_t uid = 0;
    gid_t gid = 0;
};
// Stores a copy of the record's name, uid and gid (or that the user was
// missing, for a null record) and the current time.  0, 3 for a null entry,
// 98 when memory runs out.
int updateUserCacheEntry(userCacheEntry* entry, const struct passwd* record);
// Releases what the entry holds and leaves it empty; null is allowed.
void freeUserCacheEntry(userCacheEntry* entry);

// The lock request's decoder in messaging (msg/rec_conf.h) asks for the
// name of an old peer's uid: gives it getNQXUserByUid_.  The daemon calls
// it as it starts.
void registerLockUserLookup_();

// Tests only: forget the plug-in decision, the cache and the flag.
void resetIdLib_();
