// Reconciliation of the paired keys of the daemon's parameter table: the
// two parameter families name several settings twice (ZEB_X and NQX_X).
// Start-up reads the ZEB_ row; in NQX mode it must carry the NQX_ value,
// in the orchestration layer's mode the NQX_ row carries the ZEB_ value.
//
// Main thread, during start-up.
#pragma once

// One pair of rows of roqParams; a pair of -1 ends a table.
struct roqParamPair {
    int target;  // the row that takes the value
    int source;  // the row it is taken from
};

// The pairs of NQX mode (ZEB_X from NQX_X) and of ZEB mode (NQX_X from ZEB_X).
extern const roqParamPair nqxParamPairs[];
extern const roqParamPair zebParamPairs[];

// For each pair: in ZEB mode a warning when both rows are set and differ;
// then a set source replaces the target, or else a set target is copied
// into the source.
void setROQParams(const roqParamPair* pairs);
