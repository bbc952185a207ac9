// The site's external programs in the server directory: the
// authentication program ("uauth", client side "-c" and a kept-running
// server "-s"), the execution program ("uexec"), the group program
// ("ugroup") and the submission programs ("usub", "musub").  Each is
// looked for by its bare name, then with ".sh".  Programs are started
// with an argument vector (never through a shell) on pipes and collected
// by their own pid before a call returns; only the authentication server
// stays running between checks.
//
// Authentication data is never logged, only its length.
//
// Thread-safety: the server connection, the abort message and the
// exported context variables are process-wide: one thread at a time may
// use verifyUAuth and getEData.
#pragma once

#include <sys/socket.h>

#include "msg/auth.h"
#include "nt/proc.h"

// The context of one authentication exchange; every text may be null.
struct uauthInfo {
    char* client;
    char* server;
    char* mode;  // "UAUTH_NO_DATA": hand out the server's pipes, no check
    char* auxData;
    char* auxStatus;
    char* auxPass;
    char* chunk;
    char* clusterName;
};

// What a program wrote on its standard output; data ends with a NUL.
struct extOutput {
    int count;
    char* data;
};

// Fills *auth for a request of this process: uid, gid, the cluster user
// name and the kind by NQX_AUTH ("uauth" runs "uauth -c data").  0, or
// -1 with nqerrno 29 (no cluster user name) or from runUAuth.
int getAuth(nqxAuth* auth, const char* data, uauthInfo* info);
// As getAuth for the user already named in auth->userName.
int getAuthByName_(nqxAuth* auth, const char* data, uauthInfo* info);
// Runs "uauth -c data" and keeps its output as auth's credential.  0, or
// -1 with nqerrno 79.
int runUAuth(nqxAuth* auth, const char* data, uauthInfo* info);
// Checks a received record with the authentication server.  0 accepted
// (or nothing to check), -1 refused or failed.
int verifyUAuth(nqxAuth* auth, const struct sockaddr* from, uauthInfo* info, const char* tag);
// 0 while the server process runs, -1 once it has ended.
int areValidPipes(childProc* server);
// Starts argv on two pipes: *toChild writes its standard input, *fromChild
// reads its standard output.  0, or -1 with nqerrno 3, 7 or 75.
int createPipes(char** argv, int* toChild, int* fromChild, childProc* child, uauthInfo* info);
// Runs argv with standard input at end of file and collects its output.
// 0, or -1 (also when it ended with the submission abort value).
int getEData(extOutput* out, char** argv, const char* user, int flag, uauthInfo* info);
// getEData after the cluster user name was read.
int runEClient(extOutput* out, char** argv, uauthInfo* info);
// Feeds the authentication data to "uexec".  0 or -1 (nqerrno 77: no
// program).
int runUexec(const char* option, int jobId, int dataLen, const char* data, const char* dir);
// The output of "ugroup arg1 arg2" (heap text), or null; *errText (when
// given) gets a heap text when the program is missing.
char* runUGroup(const char* arg1, const char* arg2, char** errText);
// Run "usub" / "musub".  0; -1 when no program exists (nqerrno 77); -2
// when it could not be run.
int runUsub(extOutput* out, const char* dir);
int runMUsub_(extOutput* out, const char* dir);
// The output of the last program that ended with the abort value.
extOutput* getEDataAbort_();
// The NQX_AUTH value, or null.
const char* getAuthMethod_();
// In place: every blank to '|', or every '|' to a blank.
char* blankToBar_(char* text);
char* barToBlank_(char* text);

// Tests only: stops the authentication server and forgets the abort
// message.
void resetUAuth_();
