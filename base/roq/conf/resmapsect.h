// The ResourceMap section of the cluster file: rows of a resource name and a
// location ("5@[hostA hostB] 7@[hostC]", "[all ~hostA]", "[default]").  Rows
// with the same shape also come from the Host section's name=value words,
// the host cache file and the master's configuration; all of them pass
// checkAndAddResourceMap before the map store (resmap.h) takes them.  Here
// also the host-list parser of one instance.
//
// Main thread only.
#pragma once

#include <cstdio>

struct confKey;
struct hostNode;
struct sharedResource;

// While set, the map readers keep quiet about hosts named in more than one
// instance and about instances whose host list gave no host.  A slave sets
// it while it applies a new master's configuration again.  Read-only:
// written through setQuietResourceMap.
extern const int& quietResourceMap;
void setQuietResourceMap(int on);

// Reads one ResourceMap section after its Begin line.  0, or -1 for an
// empty, horizontal or refused section or running out of memory.
int doresourcemap(FILE* fp, const char* fname, int* lineNum);
// Checks one row (RESOURCENAME, LOCATION) and adds its map.  0 added, 1 the
// row is ignored (logged, confCheckResult -2), -1 out of memory.  The row's
// values are freed in every case.
int checkAndAddResourceMap(confKey* row, const char* fname, int* lineNum, int fromFile);
// The same for rows that do not come from the local cluster file.
int checkAndAddResourceMapFromMaster(confKey* row, const char* fname, int* lineNum);
// A new two-key row table (RESOURCENAME, LOCATION) for the readers, or null
// without memory.  Free the values with freeKeyListValues, the table with
// free().
confKey* resourceMapKeys();

// Parses the host list of one instance (the text between its brackets).
// *count gets the number of hosts; *kind -1, 1 after "all" or "others" (or
// when typeOrModelFlag is set), 2 after "default"; *typeOrModel 1 when a
// host type or model gave hosts.  The array is the parser's own, valid until
// the next call; null when no host was found.  instance is the instance's
// value part ("5@" or "") for messages.
hostNode** parseHostList4Resource(sharedResource* res, const char* text, const char* resName,
                                  const char* fname, int lineNum, const char* instance, int* count,
                                  int* kind, int typeOrModelFlag, int* typeOrModel);

// Tests only: forgets the parser's array and clears quietResourceMap.
void resetResourceMapSection_();
