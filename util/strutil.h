// String, number and text helpers shared by every part of the system:
// number checks and checked conversions, string copies that never hand out a
// null text for a null input, the double-byte-aware search used wherever
// configuration text is scanned (Shift-JIS input), bounded copies, case
// changes, comment stripping, sleeps, time texts, the request sequence
// counter and the accumulating message formatter.
//
// Thread-safety: the helpers returning static buffers, and the mode switch,
// belong to the main thread; putstr_, the pure checks and nextReqSeqNo_ may
// be called from any thread.
#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <vector>

// ---- Number checks and conversions ----------------------------------------
// A whole-text conversion is one that consumed every character.

// 1 if the whole text is a float without range error within the float range
// (the lowest float itself excluded); 0 for null or empty text.
int isFloatString_(const char* text);
// 1 if the text is non-empty and all decimal digits.
int isDigitString_(const char* text);
// 1 if every character is a digit except at most one '.'; "" gives 1.
int isDecimalString_(const char* text);
// 1 if the whole text is a base-10 integer without range error and not
// below -2147483646.
int isIntString_(const char* text);
// 1 if the text is all digits and fits a signed 64-bit integer.
int isInt64String_(const char* text);
// The 64-bit value of the leading number; 0 for null or empty text, a range
// error or a value below -9223372036854775806.
long long atoi64Checked_(const char* text);
// The whole-text integer when lower < value < upper, else 2147483647.
int getIntInRange_(const char* text, int upper, int lower);
// The whole-text float when lower < value < upper, else 2147483648.0.
float getFloatInRange_(const char* text, float upper, float lower);
// "a-b" (at most 511 characters, two whole 16-bit integers joined by the
// first hyphen) into *first and *second; otherwise stores nothing.
void parseIntRange_(const char* text, short* first, short* second);
// Skips one leading ' ', ':' or '=', then takes the text up to the next ':'
// or '=' (double-byte aware) or the end, at most 511 characters, into a
// static buffer; the cursor moves past it.  Null for a null cursor, an
// empty rest, or a longer token (the cursor then stays).
char* getNextKeyToken_(char** cursor);
// Reads the next key token as "a", "a,b", "a/b", ",b" or "a,"; the parts
// absent stay 2147483647.  -1 for a bad part or a lone separator, else 0
// (also when there is no token).
int getIntPairToken_(char** cursor, int* first, int* second);
// The whole-text value within the float range; 0 when negative or bad.
float parseNonNegFloat_(const char* text);
double parseNonNegDouble_(const char* text);

// ---- Memory and strings ---------------------------------------------------

// A heap copy of the text ("" for null); null only when memory runs out.
// The caller frees it with free().
char* putstr_(const char* text);
// realloc, or malloc for a null block.
void* myrealloc(void* block, size_t size);
// Zeroes block[from..to] inclusive when block is not null and to >= from.
void zeroRange_(int from, int to, void* block);
// calloc, but null for a count of 0.
void* callocNonZero_(size_t count, size_t size);

// Double-byte mode: off at start, set by the configuration environment from
// the Shift-JIS input parameter.  In it a lead byte followed by a trail
// byte is one character, never taken for two ASCII characters.
void setMbMode_(int on);
int getMbMode_();
int isSjisLead_(int byte);          // 0x81..0x9F or 0xE0..0xF5
int isSjisTrail_(int byte);         // 0x40..0x7E or 0x80..0xFC
int isSjisPair_(const char* text);  // lead-trail pair at text, mode on
// First / last occurrence of c, skipping double-byte characters.  Searching
// for '\0' with mbStrchr_ gives the end; null text (or empty, for the last)
// gives null.
char* mbStrchr_(const char* text, int c);
char* mbStrrchr_(const char* text, int c);

void strToLower_(char* text);
void strToUpper_(char* text);
void strToUpperCopy_(const char* source, char* destination);
// With NQB_UPPERCASE_DOMAIN_NAME "yes" or "y" (any case), upper-cases the
// part of "DOMAIN\user" before the first backslash, in place.
void upperCaseDomain_(char* name);
// 0 only for "NO" in any letter case; null gives 1.
int isNotNo_(const char* text);

// Appends as much of source as fits in a destination of size bytes: 0 when
// all of it fitted; -1 when cut, for a null source, or when the destination
// has no terminator within size.
int strnCat_(char* destination, int size, const char* source);
// Copies; -1 for a null argument or size 0, and -1 with an empty
// destination when the source does not fit.
int strCopyChecked_(char* destination, const char* source, size_t size);
// Copies at most size bytes and always terminates at size - 1.
char* strCopyTerm_(char* destination, const char* source, size_t size);
// The length when below limit; -1 for null or no terminator within limit.
int strLenChecked_(const char* text, int limit);
// Formats into the buffer: 0 when it fits, else -1 with an empty buffer.
int formatChecked_(char* buffer, int size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Appends formatted text: 0 when it fits, else -1 with the former text kept.
int appendFormatChecked_(char* buffer, int size, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
// Formats into one static 1024-byte buffer.
char* formatStatic_(const char* format, ...) __attribute__((format(printf, 1, 2)));
// Writes the decimal digits of value and a terminator at out (room for 21
// bytes); the terminator's address.  For keys made on every request, where
// the printf machinery costs more than the rest of the work.
char* putDecimal_(char* out, unsigned long long value);
// The words of text separated by blanks and tabs (null: none).
std::vector<std::string> splitBlankWords_(const char* text);
// Appends by reallocating text (null: a copy of addition); on failure the
// text comes back unchanged.
char* strAppendAlloc_(char* text, const char* addition);
// 1 when text equals one of the first count entries (a null entry ends).
int strInList_(const char* text, char** list, int count);
// Cuts at the first '#' (double-byte aware) and trailing blanks, in place.
void stripComment_(char* text);
// Removes backspace, tab, line feed, form feed, space and backslash at both
// ends: the end in place, the result points at the first character kept.
char* trimBlanksAndBackslashes_(char* text);

// A list of names with one flag each (live reconfiguration).
struct keyList {
    int count;
    char** names;
    int* flags;
};
void stripCommentsInList_(keyList* list);
// Strips the line's comment and trailing blanks in place, then 1 when an
// equal name (case matters) has its flag set; else 0.
int lookupKeyFlag_(keyList* list, char* line);

// ---- Waits, time texts and counters ---------------------------------------

void millisleep_(int milliseconds);      // nothing for 0 or less
void sleepWholeSeconds_(float seconds);  // the fraction is dropped

// Time text types of timeToTextBuf_.
enum {
    TIME_TEXT_CTIME = 0,       // the full ctime text with its line feed
    TIME_TEXT_NO_NEWLINE = 1,  // without the line feed (24 characters)
    TIME_TEXT_NO_WEEKDAY = 2,  // from the fifth character (20 characters)
    TIME_TEXT_NO_YEAR = 3,     // without the year (19 characters)
    TIME_TEXT_MONTH_MIN = 4,   // month, day, hours and minutes (12 characters)
    TIME_TEXT_DATE = 5,        // "%.2d/%.2d/%.4d": month, day, year
    TIME_TEXT_CLOCK = 6,       // "%.2d:%.2d:%.2d": hours, minutes, seconds
};

// The local time as ctime shapes it (day padded with a space), cut by type,
// in the caller's buffer (at most size - 1 characters).  Nothing happens
// for a null buffer or a size below 2.  A null time means now.  The first
// argument is not used.
char* timeToTextBuf_(void* unused, int type, const time_t* when, char* buf, int size);
// The same into one static 80-byte buffer.
const char* timeToText_(void* unused, int type, const time_t* when);
// Sets the flag word kept beside the time text buffer.
void setTimeTextFlag_();
// strftime formats of the seven time text types; the working table is
// empty until setTimeFormats_ fills it.
extern const char* timeTextFormats[7];
void setTimeFormats_();

// The next request sequence number.  The counter starts at
// (pid % 1638) * 20 and runs to 32759, then continues at 1.  Atomic.
unsigned short nextReqSeqNo_();
// Tests only: the counter's value (-1: not yet used, start from the pid).
void resetReqSeqNo_(int value);
// Or-s a second counter into the upper half of *word and advances it with
// the same wrap rule.  1.
int stampSeqNo_(unsigned* word);

// The call-timing switch: an unset switch becomes and stays 1.
int getTimingSwitch_();

// Formats a message (at most 4095 characters), logs "%s: %s" under fname
// when level is below LOG_DEBUG or the live reconfiguration debug class is
// on, and puts it into the caller's 4096-byte buffer: copied when empty,
// else appended after "; " as far as it fits.
void fmtErrMsg_(int level, const char* fname, char* messages, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
