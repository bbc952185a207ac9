// The cluster's administrators: the ClusterManager and ClusterAdmins
// sections of the cluster file turned into a list of users with their ids.
// A name that is a group of the name service stands for the group's listed
// members; a name that is a user stays that user even when a group of the
// same name exists.  A name unknown on this host is kept with user and
// group id -1; -1 never names a user, so no uid test may match it.
//
// Main thread only (start-up).
#pragma once

#include <cstdio>

struct clusterNode;

// A list of users: three parallel heap arrays of count entries.
struct adminList {
    int nAdmins;
    int* adminIds;      // user ids, -1 for an unknown user
    int* adminGIds;     // primary group ids, -1 for an unknown user
    char** adminNames;  // own copies of the names as configured
};

// The daemon's administrators (read-only: the configuration layer's readers
// build it, and the layers above replace it through takeClusterAdmins).
extern const adminList& clusterAdmins;
// getAdmins' own list, rebuilt at each call.
extern adminList parsedAdmins;

// Reads one administrator section from the line after its Begin line;
// section is "clustermanager" or "clusteradmins".  0, or -1 after logging.
// A vertical section leaves its End line unread unless it follows the value
// line directly.
int domanager(FILE* fp, const char* fname, int* lineNum, const char* section);
// Turns the value of a section into clusterAdmins (at most two sections
// per process, each name once; a ClusterManager section's users come
// first).  0, or -1 after logging.
int getClusAdmins(const char* text, const char* fname, int* lineNum, const char* section);
// Resolves the blank-separated names of text into parsedAdmins.  The list
// is empty for no names, unknown nothing, or no memory.
adminList* getAdmins(const char* text);
// A new clusterAdmins from the old one and list: mode 1 old entries, then
// the new names of list; mode 2 list, then the old entries not in it; mode
// 3 list only.  0, or -1 without memory (the old list kept).
int setAdmins(const adminList* list, int mode);
// Appends one user to list unless the name is there already (warning).
// *capacity is the room of the arrays, doubled when full.  0, or -1 without
// memory (the list emptied, nqerrno 23).
int putInLists(const char* name, adminList* list, int* capacity, const char* label);

// Frees the arrays and names of a list and zeroes it.
void freeAdminList(adminList* list);
// Makes *fresh the daemon's administrator list, freeing the old one; *fresh
// is zeroed (its arrays now belong to the list).  An empty (zeroed) *fresh
// empties the list.
void takeClusterAdmins(adminList* fresh);
// Empties the daemon's administrator list.
void clearClusterAdmins();
// The local cluster record's copy of the daemon's administrator list
// (nAdmins, adminIds, adminNames, and the first of them as managerId and
// managerName; -1 and null without one), which cluster information shows.
// This layer keeps it: the cluster file's reader, and a slave after the
// master's configuration came, call this.  0, or -1 without memory (errno
// ENOMEM; the old copy kept).
int copyAdminsToCluster(clusterNode* cluster);
// Tests only: empties both lists and forgets the sections read.
void resetAdmins_();
