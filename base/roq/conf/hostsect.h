// The Host section of the cluster file: one line per host (or per condensed
// group of hosts) with its model, type, resources, run window, priority,
// server flag and busy thresholds per load index.  Each line becomes a
// hostEntry for addHost (hostrec.h); resources given a value ("fs=5")
// become one-host resource maps once the host exists.  Also the key table of
// the host cache file, which has the same format.
//
// Main thread only.
#pragma once

#include <cstdio>

struct clusterNode;
struct confKey;
struct hostEntry;
struct sList;

// The Host key table: one key per load index (its name), then HOSTNAME,
// MODEL, TYPE, ND, RESOURCES, RUNWINDOW, REXPRI, SERVER, R, S.  Process-wide
// storage refilled at every call (values null, positions 0); null without
// memory.
confKey* hostSectionKeys();
// The host cache file's table: HOSTNAME, MODEL, TYPE, RESOURCES, IPADDRESS,
// JOINTIME; refilled likewise.
confKey* hostCacheKeys();
// Matches and checks a Host keyword line.  0; -1 a line that matches no
// keys; -2 HOSTNAME, MODEL, TYPE or RESOURCES missing; -3 both SERVER and R
// (R is not to be used); -99 a missing argument.
int checkKeywordLine4Host(char* line, confKey* keys, const char* fname, int lineNum);
// busyThreshold[index] of the entry: the value text when its column is
// present (position not -1) and the text not empty, else dflt.
void setHostThreshold(int index, hostEntry* entry, int position, const char* value, float dflt);
// Puts a map row (RESOURCENAME, LOCATION "value@[host]" or "[host]") at the
// front of the queue; slistPopBack gives rows back in queue order.  The row
// is a resourceMapKeys() table.  0, or -1 for a missing argument or no
// memory.
int queueUpResMapEntry(sList* queue, const char* hostName, const char* resName, const char* value);
// Reads one Host section after its Begin line into the cluster.  0 at its
// End line; -1 for an empty, horizontal or refused section, a premature end
// of file, no memory or a failed resource map.
int dohosts(FILE* fp, clusterNode* cluster, const char* fname, int* lineNum);
