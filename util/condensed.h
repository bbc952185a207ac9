// Condensed host names: a prefix, a bracketed list of numbers and ranges and
// a suffix stand for many names ("node[1-3,5]-eth0" is node1-eth0,
// node2-eth0, node3-eth0 and node5-eth0).  Several groups multiply out;
// the digits the user wrote are kept ("01-10" gives 01 ... 10, "05-010"
// gives 05 ... 010).  An expression is checked before it is expanded so
// that mistakes get precise result codes.
//
// Lists are heap arrays (malloc) of heap names (malloc) that the caller
// owns: free each name, then the array.  Each entry point keeps its own
// list pointer and count: a call whose *count is 0 starts a fresh list; a
// call whose *count is the count that entry point last gave back appends
// to the list it last gave back (which may move); any other count starts
// fresh too.  On failure the whole list, earlier names included, is freed.
//
// Result codes, each with its library error (util/errors.h):
//   341 an integer must follow "[", 342 an end index must follow "-" or
//   ":", 343 integers must surround ",", 344 malformed expression (also
//   one that ends inside a group), 345 end below start, 346 an index of 10
//   or more digits, 347 an end narrower than its start, 348 an end with
//   more leading zeros than its start, 349 a bad character inside an index,
//   375 more names than the maximum, 55 no memory.
//
// Thread-safety: main thread only (process-wide list state).
#pragma once

#include <cstdint>

// Character classes of the scanner.
enum {
    CN_COMMA = 0,
    CN_DASH = 1,
    CN_OPEN = 2,
    CN_CLOSE = 3,
    CN_DIGIT = 4,
    CN_OTHER = 5,
    CN_END = 6,
    CN_COLON = 7
};

// One expression stands for at most this many names and nests at most 64
// bracket groups: past either it is refused (375, or 344 for the groups)
// before any name is made, whatever maximum the caller passes.
enum { CONDENSED_EXPAND_MAX = 65536 };

// Expands the expression (any number of bracket groups) into names; *count
// comes back with the number of names in the list.  Null on any error, with
// *count 0 and *code set.  The daemon passes the maximum 2147483647.
char** expandCondensedNames(const char* expr, int* count, int max, int* code);
// As expandCondensedNames, but the last bracket group of each name stays
// unexpanded (after it has been checked).
char** expandCondensedKeep(const char* expr, int* count, int max, int* code);
// The recursive worker: expands expr into *list (*listCount names), adding
// the names it produces to *total.  keep: the last group stays unexpanded.
char** condensed_parser(const char* expr, int* count, int max, int* code, int64_t* total,
                        char*** list, int* listCount, int keep);
// Checks an expression with at most one group: the number of names it stands
// for (1 for a plain name), or -1 with *code and nqerrno set.
int64_t countCondensedNames(const char* expr, int* code);
// Expands the first bracket group of expr into names appended to this entry
// point's own list (a name without a bracket pair is appended as it is).
// numbersOnly: the names are the numbers alone.  Null with *count 0 when
// out of memory (nqerrno 98) or when an item cannot be read (nqerrno 147).
char** expandBracketGroup(const char* expr, int* count, int numbersOnly);
// The same into the caller's list *list of *count names.
void expandBracketGroupInto(const char* expr, int* count, char*** list);
// Checks an expression with one group, applies the maximum to *count plus
// its names, and expands it into the caller's list: 0, or -1 with *code.
int expandCondensedInto(const char* expr, int* count, int max, int* code, char*** list);
// The scanner's class of a character (the end of text is '\0').
int condensedCharClass(int c);
// Appends text to a heap string (a new one for null) and returns it; when
// out of memory sets nqerrno 98 and returns the old string.
char* appendText(char* str, const char* text);
