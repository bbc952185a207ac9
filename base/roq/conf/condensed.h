// Condensed host names: a prefix, a bracketed list of numbers and ranges and
// a suffix stand for many names ("node[1-3,5]-eth0" is node1-eth0,
// node2-eth0, node3-eth0 and node5-eth0).  Several groups multiply out;
// the digits the user wrote are kept ("01-10" gives 01 ... 10).
#pragma once

// Expands the expression into a heap array of heap names that the caller
// owns (free each name, then the array).  *count comes back with the number
// of names.  Null on any error, with *count 0, *code set (344 for a
// malformed expression, 345 for an end below its start, 346 for an index of
// 10 or more digits, 375 for more than max names, 55 for no memory) and
// nqerrno set to the matching library error.
char** expandCondensedNames(const char* expr, int* count, int max, int* code);
