// Taking one host out of the host list of one instance.  The removal of a
// leaving host from every shared resource (sharedres.h) is built from these
// steps; they are also callable on their own.
//
// Main thread only.
#pragma once

struct hostNode;
struct resourceInstance;
struct sharedResInstRec;

// Removes every occurrence of the host (by identity) from the instance's
// hosts and clears updHost when it is the host.  When no host remains the
// array is freed and *emptied set to 1 (else 0).  1, or 0 after logging
// without memory (the instance unchanged).
int removeHostFromResourceInstance(resourceInstance* instance, hostNode* host, int* emptied);
// The same for a reporters' record, which keeps no updating host.
int removeHostFromSharedResourceInstance(sharedResInstRec* rec, hostNode* host, int* emptied);
// Frees the instance's value text and host array and sets both to null.  0.
int releaseInstanceText(resourceInstance* instance);
// The value of the first variable whose name equals name in any case and
// whose value is not empty; null when there is none.
const char* findVarValue(const char* name, int count, char** names, char** values);
