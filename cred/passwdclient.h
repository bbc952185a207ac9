// The client side of the password requests (codes 27 to 31): commands and
// the user-switching code fetch, check, store and remove users' stored
// password texts through the master candidates' daemons.
//
// Thread-safety: the candidate list is built once per process; the calls
// are synchronous and meant for one thread at a time.
#pragma once

#include "msg/header.h"

// The words of NQX_MASTER_LIST (ZEB_MASTER_LIST when that is set), built
// on the first successful call and kept; their count in *count.  Null with
// count 0 when neither is set or the list is empty (nqerrno 98 when memory
// runs out).
char** getMasterCandHosts(int* count);
// Tests only: forget the kept list.
void resetMasterCandHosts_();

// The request record's coders in the form callRoqSimple_ takes: a
// passwdReq, and an nqxAuth block alone.
int xdrPasswdReqRec_(XDR* xdrs, void* record, ZEBHeader* hdr, void* handle);
int xdrNqxAuthRec_(XDR* xdrs, void* record, ZEBHeader* hdr, void* handle);
// The get reply's body: one opaque block of exactly 65 bytes at record.
int xdrPasswdBlockRec_(XDR* xdrs, void* record, ZEBHeader* hdr, void* handle);

// A new 65-byte buffer holding the user's password text from the first
// candidate (last listed first) that has it; null with nqerrno set (119
// unknown user, which stops the search at once).  Passes over the list are
// repeated after a time-out, NQX_GETPASSWD_RETRY_COUNT times (default 5).
char* getPassword(const char* user);
// 0 when a daemon of this host or another server accepted the text for the
// user, else the library error number (118 wrong password, 119 unknown
// user, 129 bad NQX_WINDOWS_HOST_TYPES, 10 or another).
int checkPassword(const char* user, const char* text);
// 0 when a candidate stored newText, else the last failure (-1 with
// nqerrno 25 when no master list is set).
int updatePassword(const char* user, const char* text, const char* newText);
// 0 when a candidate removed the user's entry, else -1.
int removePassword(const char* user);
// Interactive: the caller's plain password into buf (at most size - 1
// characters) from the stored text, or typed and then registered.  0, or 1
// with a message on the standard streams.
int getSessionPassword(char* buf, int size);
// "domain\account" for a plain name the account mapping knows, else the
// name as given; cut to 63 characters.
void formatDomainUser(const char* user, char* buf, int size);
// The caller's cluster user name: 0, or -1 (null buffer, size below 1, no
// name).
int getMyClusterUser(char* buf, int size);
// Sleeps 0 to 1000 ms at random.
void randomBackoff();
