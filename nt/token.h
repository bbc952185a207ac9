// User tokens, and which daemon this program is.
//
// A token is the account a program runs under: the user, its uid, its
// primary gid and its groups, made only after the user's stored password
// passed PAM.  There is no per-thread identity switch here: a thread
// always acts as the process, and work runs as a user only by starting it
// with that user's token (procStart_).
#pragma once

#include <sys/types.h>
#include <time.h>

#include <string>
#include <vector>

struct ntUserToken {
    std::string user;  // cluster user name
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;  // supplementary groups, the primary one included
};

// The token of the user programs are started as, or null: programs are
// then started as the process's own user.  A heap object (new); procStart_
// takes it over (and clears it) for a job start.
extern ntUserToken* hCurrentUserToken_;
// The terminal session the token is to carry; 0 for none.
extern int tokenSessionId;

// Where the stored password of a user comes from: the text in the clear
// into *password; 0, or a library error number (92 none stored).  The
// credentials layer installs its lookup; until then no password is known.
typedef int (*ntStoredPasswordFn)(const char* user, std::string* password);
void setStoredPasswordLookup(ntStoredPasswordFn fn);

// A new token for the cluster user (the caller deletes it) after PAM
// accepted the stored password; null (logged) when the user cannot be
// mapped, has no stored password, or PAM refuses it.
ntUserToken* getTokenForUser_(const char* user);
// A token of the process's own effective user and groups into *token.  1,
// or 0 when the user cannot be looked up.
int getMyToken(ntUserToken* token);
// Switching the calling thread to another user has no counterpart here:
// always refused (87, logged), so that work never runs as the daemon's own
// user by accident.
int procChangeUser_(const char* user);
// Terminal sessions do not exist: the current token is dropped, and 0.
int makeSessionToken(int sessionId);
void setTokenSessionId(int sessionId);

// Daemon identity: the directory of the running executable and which
// daemon it is by name (3 roq, 1 rxd, 2 sorvd, 5 morvd; 4 once master).
extern std::string daemonExeDir;
extern int daemonId;
// Sets both from /proc/self/exe (any case of the name's beginning).
void setDaemonIdFromExe();
// The same from a given executable path (the seam for tests).
void setDaemonIdFromPath(const char* path);
// daemonExeDir followed by name (which starts with "/"), or, when that
// file cannot be reached, dir followed by name (logged at LOG_ERR, at
// LOG_INFO for the second form).  Static 1024-byte buffers, one each.
const char* getDaemonPath_(const char* name, const char* dir);
const char* getDaemonPath2_(const char* name, const char* dir);
// Points descriptors 0, 1 and 2 at /dev/null and leaves the controlling
// terminal.
void detachConsole();
// The boot time (seconds since 1970) into *when.  0, or -1.
int getBootTime(time_t* when);
// The sum modulo 256 of the host name's characters (kept once known); 50
// while the name is unknown.
int hostNameByteSum();
