// The host connection index: for programs that keep connections to many
// hosts, the sockets open to each host with a status number (a hash table
// keyed by the host's official name), and the host each socket belongs to
// (a list of HostSock nodes, newest first).  Host names are normalised
// through the name-service cache, so aliases of a host share one record.
// The daemon itself keeps its connections elsewhere and never calls this.
//
// Thread-safety: process-wide and unlocked; one thread at a time.
#pragma once

#include <cstdint>

enum { HOST_INDEX_NAME_MAX = 1025 };

// One host's connection record.  -1 in a field means none.
struct hostConnRec {
    int64_t sock;
    int64_t sock2;
    int status;
};

// One line of hostIndexList_.  The name stays valid until the index changes.
struct hostConnListEnt {
    const char* hostName;
    int64_t sock;
    int64_t sock2;
};

// Creates the index (again after hostIndexReset_).
void hostIndexInit_();
// Finds or adds the record of hostName (used as given, not normalised): a
// sock other than -1 is stored and a HostSock node for it put at the head
// of the list; a sock2 other than -1 is stored; a status of 0 or more is
// stored.  0.  No memory ends the process.
int hostIndexSet_(const char* hostName, int64_t sock, int64_t sock2, int status);
// Puts a HostSock node {sock, official name} at the head of the list;
// nothing when the name does not resolve.
void hostIndex_(const char* hostName, int64_t sock);
// Unlinks and frees the first node of sock: 0, or -1 when there is none.
int hostIndexRemoveSock_(int64_t sock);
// The host name of the first node of sock into buf (HOST_INDEX_NAME_MAX
// bytes): 0; -1 with "NQX_HOST_NULL" in buf for an unknown socket; -1 for
// a null buf.
int hostIndexNameOfSock_(int64_t sock, char* buf);
// The host's record (owned by the index), or null.
hostConnRec* hostIndexFind_(const char* hostName);
// Copies sock and sock2 of the host's record into pair[0], pair[1]: 1, or 0.
int hostIndexGetSocks_(const char* hostName, int64_t pair[2]);
// The host's status, or -1.
int hostIndexGetStatus_(const char* hostName);
// Stores the status in the host's existing record.
void hostIndexSetStatus_(const char* hostName, int status);
// 1 when the host is indexed, else 0.
int hostIndexHas_(const char* hostName);
// Removes the host's record and the first node of its sock, and returns
// that sock; -1 when the host is not indexed.
int64_t hostIndexRemove_(const char* hostName);
// Points *array at a module array of every host, in hash-iteration order,
// and returns the count (the array grows with the index).  Overwritten by
// the next call.
int hostIndexList_(hostConnListEnt** array);
// A module array of every host name, null-terminated; overwritten by the
// next call.
const char** hostIndexNames_();
// Forgets and frees every HostSock node.
void hostIndexClearSocks_();

// Tests only: frees the index and its nodes.
void hostIndexReset_();
