// The Resource and NewIndex sections of the shared file: the site's
// resources (Boolean, numeric and string; static or refreshed at an
// interval) and the site's load indices.  Both write rows of the resource
// table (restable.h); a numeric resource with an interval, and every
// NewIndex row, also becomes an entry of the load-index table so that the
// external load-information programs can report it.
//
// Main thread only.
#pragma once

#include <cstdio>

struct confKey;

// Reads one Resource section (the file stands after its Begin line).  True
// when read to its End line; false for an empty or refused section, a
// premature end of file, or a table that could not grow.
bool doresources(FILE* fp, int* lineNum, const char* fname, int inInclude);
// The TYPE "!" of a row (an external resource object, not offered on this
// platform): logs, marks the warning status and gives the row at the end of
// the resource table the external defaults.  0.
int getExtResourcesDef(const char* resName, const char* fname, int lineNum);
// Reads one NewIndex section.  False only when a table could not grow.
bool doindex(FILE* fp, int* lineNum, const char* fname, int inInclude);
// Defines (or redefines a built-in) index from the values of one NewIndex
// row (keys INTERVAL, INCREASING, DESCRIPTION, NAME).  False only when the
// resource table cannot grow.
bool setIndex(confKey* keys, const char* fname, int lineNum);
