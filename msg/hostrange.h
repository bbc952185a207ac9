// Host-name ranges: a name part, then "[", items separated by ",", and "]"
// as the last non-blank character.  An item is one bound or two bounds
// joined by "-"; bounds are decimal numbers (fitting an int) or single
// letters, all of one kind within a pattern.  host[01-03,7] stands for
// host1, host2, host3 and host7; node[a-c] for nodea, nodeb and nodec.  A
// text that is not a valid pattern is a plain name standing for itself.
//
// Thread-safety: nextRangeToken's buffer is per thread; the rest keeps no
// state.
#pragma once

#include <cstddef>

// 1 when the text is a valid range pattern, else 0 (also for a plain name).
int checkRangeSyntax(const char* text);
// One bound, its trailing blanks removed in place: 0 a number, 1 a letter,
// -1 invalid (empty, mixed, two letters, inner blanks, over an int).
int chkRangeField(char* bound);
// 1 when the name is one of the pattern's names: the name part matches
// exactly (case matters) and the value after it (leading digits, or one
// character) lies in an item of the same kind.  0 otherwise.
int isRangeMatch(const char* name, const char* pattern);
// The next name of the pattern after the one in buf (an empty buf asks for
// the first) written into buf (size bytes); null when there is none, when
// it does not fit, or for bad arguments.  A plain name yields itself once.
// A value that an earlier item already gave is skipped, so items that
// repeat or overlap give each name once and the walk ends.
char* nextAlphaNumericRange(char* buf, size_t size, const char* pattern);
// How many distinct names the pattern stands for, counted without making
// any (1 for a plain name, 0 for none); callers refuse a pattern past
// HOSTRANGE_EXPAND_MAX before they expand it.
enum { HOSTRANGE_EXPAND_MAX = 65536, HOSTRANGE_NAME_MAX = 1025 };
long long countRangeNames(const char* pattern);
// 1 when the name is exactly one of the names the pattern makes (unlike
// isRangeMatch, host5.other.example is not a name of host[1-9]).
int isRangeNameOf(const char* name, const char* pattern);
// Skips separators at *cursor, then gives the token up to the next one in a
// per-thread buffer and advances the cursor; null when nothing is left.
char* nextRangeToken(const char** cursor, const char* separators);
