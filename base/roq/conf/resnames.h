// The index of each resource name in the resource table, with the old
// names of four built-in load indices ("login", "swap", "idle", "cpu"):
// the requirement parser and the external load programs' values look
// names up here.  Filled by initParse (base/roq/place/resreq.h) from one
// configuration to the next.
//
// Main thread only.
#pragma once

struct sharedInfo;

// Fills the index from the table (null: the old names only).
void setResNames(const sharedInfo* info);
// The resource's index, or -1 for an unknown name.
int resNameToIndex(const char* name);
// Tests only: empty.
void resetResNames_();
