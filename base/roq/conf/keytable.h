// Small routines shared by the daemon's configuration readers and the
// library's own readers: releasing the values of a key table, releasing an
// array of texts, and rewriting a resource-map location "[all ~hostA ...]"
// into the explicit list of the hosts that remain.
//
// Thread-safety: none; configuration is read on the main thread.
#pragma once

struct confKey;

// A list of host names handed to the "all" expansion.  On success the
// expansion takes the names over (each is freed and its slot set to null);
// on failure they stay the caller's (freeStringArray skips null slots).
struct hostNameList {
    int count;
    char** names;
};

// Frees every value of the table and sets it to null; a null table does
// nothing.
void freeKeyListValues(confKey* keys);
// Frees the first count texts that are not null, then the array (also when
// the count is 0 or less: an array made for no names is freed too); a null
// array does nothing.
void freeStringArray(char** texts, int count);
// Rewrites the first "[all ~a ~b ...]" group of *location (a heap text,
// replaced by a new one) into the hosts of the list that are not excluded.
// The excluded names go to *excluded (an array the caller frees with
// freeStringArray) when excluded is not null.  The number of hosts left, or
// -1 for a text without such a group or a bad exclusion.
int convertNegNotation_(char** location, hostNameList* hosts, char*** excluded, int* excludedCount);
// The hosts of the list, blank-separated in list order, less those named
// "~name" after the leading word "all" of content; *hostList is a heap text.
// The number of hosts kept, or -1 (nqerrno 23 when out of memory).
int expandAllNotation(const char* content, char** hostList, hostNameList* hosts, char*** excluded,
                      int* excludedCount);
