// Host types, host models and the matching of architecture texts to models.
//
// The tables live in allInfo (restable.h): at most 128 types and 1026 model
// entries, names of at most 39 characters, architecture texts of at most 127.
// Rows 0 and 1 of both tables are predefined: "UNKNOWN_AUTO_DETECT" and
// "DEFAULT"; an unknown type or architecture falls back to row 1.  A model
// may have several entries, one per architecture text, with the same name
// and CPU factor; lookups by name find the first.
//
// An architecture text has up to three fields separated by "_": a family,
// a field whose leading digits are a speed, and a processor name, for
// example "EM64T_2300_IntelRXeonRProcessor".
//
// Main thread only.
#pragma once

// Enter the predefined rows 0 and 1 ("UNKNOWN_AUTO_DETECT", "DEFAULT") as
// the first rows of the type table or of the model table (each model with
// its own name as architecture text and CPU factor 1.0).  The section
// readers call these before the first line of their sections.
void addPredefinedHostTypes();
void addPredefinedHostModels();

// Adds a type named in the shared file at file/line.  false when the line
// counts as an error (table full, duplicate); a name too long is logged and
// skipped with true.
bool addHostType(const char* name, const char* file, int line);
// Adds one model entry (arch may be null).  false when the table is full;
// faults that skip the line (too long, duplicate) are logged, true.
bool addHostModel(const char* name, const char* arch, float cpuFactor, const char* file, int line);

// Lookups by exact name: index or -1.
int findHostTypeNo(const char* name);
int findHostModelNo(const char* name);
int findRemoteModelNo(const char* name);
int findShortInfoHostTypeNo(const char* name);

// The model for a host's architecture text: an exact match from row 2 on,
// else the best match, else 1 (DEFAULT, with a warning); -1 for a text that
// does not start with an ASCII letter.
int doarchNameToNo(const char* arch);
// The best-matching model for an architecture text, or -1; never 0.
int archBestMatch(const char* arch);

// The count of hosts of each model (allInfo.modelRefs), kept in step as
// hosts report their models.  countModelRef counts a host of model to;
// moveModelRef moves one from model from (never below 0) to model to.
// Models out of the table's range are not counted.
void countModelRef(int to);
void moveModelRef(int from, int to);

// Removes in place every character that is not an ASCII letter or digit.
char* stripNonAlnum(char* text);
// The number of "_"-separated fields (0 for null).
int archFieldCount(const char* text);
// The first model whose architecture text is exactly text, or -1.
int findArchNo(const char* text);
// 1 when the first character is an ASCII letter.
int isAsciiLetter(const char* text);

// Tests only: forget the DEFAULT type already met again.
void resetHostTypes_();
