// The section format of the shared file, the cluster file and the host
// cache file.  A section runs from a "Begin NAME" line to an "End NAME"
// line and holds either a keyword line followed by value lines (vertical)
// or "KEY = value" lines (horizontal).  These are the helpers every section
// reader uses: the key table, keyword-line matching, value-line splitting,
// the horizontal reader, End-line checks, skipping a section, finding the
// next Begin line (with the "#include" rules of the shared file), and the
// process-wide configuration check status.
//
// Lines and words come from the configuration readers (util/confread.h):
// returned texts live in the readers' buffers until their next call.
// Thread-safety: none; configuration is read on the main thread.
#pragma once

#include <cstdio>

#include "util/confkey.h"

struct confImage;

// 0 at start; a configuration reader sets it to -2 whenever it reports a
// problem in a configuration file.  The check mode reads it at the end.
extern int confCheckResult;

// Gives the n-th word of the line to the key of that name as its position
// (all positions are reset to -1 first).  0 when a word names no key, a key
// is named twice, or (allRequired) a key is missing; 1 otherwise.
int matchKeywordLine(confKey* keys, char* line, int allRequired);
// Splits a value line into the positioned keys: a parenthesised group is
// one value, a lone "-" is "".  0 when the word count equals the number of
// positioned keys; -1 otherwise, with every value freed.
int fillColumnValues(confKey* keys, char* line);
// The same keeping the blanks inside groups; earlier values are dropped,
// not freed (the caller owns them).
int fillColumnValuesRaw(confKey* keys, char* line);
// Stores a copy of the value under the keyword (any case); "-" stores "".
// -1 when the table has no such keyword.
int setKeyValue(confKey* keys, const char* keyword, const char* value);
// The row index of the keyword (any case), or -1.
int keyIndex(confKey* keys, const char* keyword);
// Reads a horizontal section from its first line up to its End line.
// 0, or -1 (every value freed) on a premature end of file or, with
// required set, a key left without a value.
int readHvalues(confKey* keys, char* line, FILE* fp, const char* fname, int* lineNum, int required,
                const char* section);
// 1 when the line is an End line (warning when its name is missing or
// differs from the section's), else 0.
int atSectionEnd(char* line, const char* fname, int* lineNum, const char* section);
// Reads up to and including the section's End line.
void doSkipSection(FILE* fp, int* lineNum, const char* fname, const char* section);
// The next Begin line of a shared file (the text after "Begin"; sets
// *sectionSeen), or an "#include" line allowed at this point (the whole
// line).  An "#include" in an included file (*inInclude set) or after the
// first section is refused with a message and sets *includeRefused.  Null
// at the end of the file.
char* getBeginLineFilterInclude(FILE* fp, int* lineNum, int* sectionSeen, const char* fname,
                                int* inInclude, int* includeRefused);
// The text after "Begin" of the next Begin line; other lines are skipped.
// Null at the end of the file.
char* nextBeginLine(FILE* fp, int* lineNum);
// As nextBeginLine, warning about each skipped line.
char* getBeginLineWarning(FILE* fp, int* lineNum, const char* fname);
// Reads the whole file: 0 with a heap copy of the name of the first section
// not closed correctly in *name (free it), or 1 when all are closed.
int findUnclosedSection(FILE* fp, int* lineNum, char** name);
// 1 when the name equals (exactly) one of the first count names.
int nameInList(char** names, const char* name, int count);
// nextBeginLine and doSkipSection over a preprocessed configuration image.
char* nextBeginLine_conf(confImage* image, int* lineNum);
void doSkipSection_conf(confImage* image, int* lineNum, const char* fname, const char* section);
