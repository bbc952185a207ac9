// Address patterns and host lists: the small pattern language of IP
// address filters and the expansion of host lists written in the condensed
// bracket notation ("node[01-10]") into single names.
//
// For now this holds the host-list expansion in its least form: plain
// names are copied; an entry in the bracket notation is refused (nqerrno
// NQE_COND_BAD_SPEC) until the condensed-name parser completes it here.
#pragma once

// Expands count entries into *out: a malloc'ed array (count + 10 slots at
// least) of malloc'ed names, the caller's to free; a null entry stays null.
// The number of names; 0 with *out null for a count of 0 or a null array;
// -1 with *out null, nqerrno 3 (negative count), 23 (no memory) or a
// condensed-name error with the failing entry's index in *failedIndex and
// the parser's detail code in *detail (each may be null).
int expandHostlist(char** entries, int count, char*** out, int* failedIndex, int* detail);
