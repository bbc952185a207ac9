// Shell-like token helpers of the library's command-line programs.
#pragma once

// Skips tabs, line feeds and spaces and returns the start of the next
// token, storing its length.  A token that starts with a single or double
// quote starts after the quote and runs to the matching quote (to the end
// when there is none; double-byte aware); another token runs to the next
// tab, line feed, space, "&", ";", "<", ">" or "|".  Null text: null.
const char* shellTokenSpan_(const char* text, int* length);

// Writes TEXT into OUT (SIZE bytes) with its first shell token replaced by
// the first shell token of NEW_TEXT.  0, or -1 when the result would not
// fit or an argument is missing.
int replaceFirstToken_(const char* text, const char* newText, char* out, int size);

// Splits TEXT into heap copies of its blank-separated tokens; a token that
// starts with "'" runs to the next "'" (the quotes removed).  *ARRAY gets a
// heap array of the tokens with EXTRA more null slots when EXTRA > 0; the
// caller frees each token and the array.  Returns the count; -1 for a null
// argument; -2 when there is no token, a "'" is unmatched or memory runs
// out (nothing is left allocated).
int parseString2Tokens(const char* text, int extra, char*** array, int* count);
