// Edits of the cluster file made while the daemon runs: a dynamic host's
// line in the Host section and its entries in the ResourceMap section, made
// on a hidden working copy between a start step (working copy and backup
// written from the cluster file) and an end step (working copy copied over
// the cluster file); and new names on the ClusterAdmins section's
// administrators line, made on the cluster file directly.  Also the address
// range inside which dynamic hosts may join.
//
// Files: under ZEB_CONFDIR "zeb.cluster.<cluster>", else under NQX_CONFDIR
// "nqx.cluster.<cluster>"; the working copy is the same name with a leading
// dot, the backup the working copy's name followed by ".bak".  Every write
// goes through a temporary file and a rename (filerewrite.h); a cluster file
// that is a symbolic link stays one.
//
// Values that would reach a file line are refused (the edit returns 0) when
// they hold a control character or "#"; a column value of several words is
// written as one "(...)" group and may then hold no "(" or ")".
//
// Unless said otherwise the operations return 1 for success and 0 for
// failure, logged under their own names.  Main thread only.
#pragma once

#include <string>
#include <utility>
#include <vector>

/* Working-copy edits, in the order the callers use them. */
// Writes the working copy and the backup from the cluster file.
int beginClusterFileChange(const char* clusterName);
// Copies the working copy over the cluster file.
int endClusterFileChange(const char* clusterName);
// op 1 adds or rewrites the host's Host-section line from the variables
// (nameList[i] = valList[i], numVar of them); any other op removes it (0
// when there was none).
int addHostToClstFile(const char* clusterName, const char* hostName, int op, int numVar,
                      char** nameList, char** valList);
// 1 when the cluster file's Host section has the host's line, 0 when it
// has none, -1 when the file cannot be read (logged).
int hostLineInClstFile(const char* clusterName, const char* hostName);
// The Host-section lines of dynamic hosts (server column "2", as a join
// writes them) as column/value pairs, a "(...)" group without its
// brackets.  0, or -1 when the file cannot be read (logged).
int dynamicHostRowsInClstFile(const char* clusterName,
                              std::vector<std::vector<std::pair<std::string, std::string>>>* rows);
// Adds mapEntry ("value@[host]" or "[host]") to the resource's ResourceMap
// line; with op 1 a resource without a line gets one.
int addRsrcmapToClstFile(const char* clusterName, int op, const char* resName, const char* mapEntry,
                         const char* hostName);
// Removes the host from the ResourceMap section of the local cluster's
// working copy; 0, with the copy unchanged, when an entry cannot be cut.
int rmvRsrcmapFromClstFile(const char* hostName);
// The same on the named cluster's working copy.
int rmvRsrcmapFromClusterFile(const char* clusterName, const char* hostName);

/* Direct edit. */
// Appends the blank-separated names that are not there yet to the
// administrators line of the cluster file itself.
int addAdminToClstFile(const char* clusterName, const char* newAdmins);

/* Helpers. */
// The Host section's resources column from the RESOURCE and RESOURCEMAP
// variables: a heap text the caller frees, or null when there are none.
char* getRsrcStr(int numVar, char** nameList, char** valList);
// Where the host stands in a resource-map location: 0 absent, 1 a whole
// entry (cut *before characters before the name to *after characters from
// the name's start), 2 the name only, -1 not removable.  A name inside
// another host's name does not count.
int findHostFromRsrcmapStr(const char* location, const char* hostName, int* before, int* after);

/* Dynamic host address range. */
// Replaces the range with a copy of text; null makes it absent.
void setDynamicHostAddrRange(const char* text);
// The range, "" when present but empty, null when absent.
const char* getDynamicHostAddrRange();

// Tests only: the range back to absent.
void resetDynamicHostAddrRange_();
