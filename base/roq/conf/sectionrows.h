// The value rows of a vertical section, read the same way by every section
// reader of the shared file and the cluster file: after the keyword line,
// each line up to the section's End line is split into the key table and
// handed to the reader's row handler.  Also the refusal of a whole section
// and the line reader of the shared file's sections.
//
// Thread-safety: none; configuration is read on the main thread.
#pragma once

#include <cstdio>
#include <functional>

struct confKey;

// The section a reader stands in: where its lines come from and what its
// messages name.
struct sectionAt {
    FILE* fp;
    int* lineNum;
    const char* fname;    // the file name the messages carry
    const char* section;  // the name the section's End line carries
    const char* reader;   // the reading function, first in every message
};

// What a row handler tells readSectionRows.
enum sectionRowNext { SECTION_ROW_NEXT, SECTION_ROW_STOP };
// Where readSectionRows stopped.
enum sectionRowsEnd { SECTION_ROWS_END, SECTION_ROWS_STOPPED, SECTION_ROWS_EOF };

// The next line of a shared-file section; a refused "#include" line sets
// confCheckResult to -2.  Null at the end of the file.
char* nextSectionLine(FILE* fp, int* lineNum, const char* fname, int inInclude);
// Logs format (arguments: reader, file name, line number) at LOG_ERR, reads
// past the section's End line and sets confCheckResult to -2.
void refuseSection(const sectionAt& at, const char* format);
// Reads lines with next up to the section's End line.  The values of each
// line fill the positioned keys, row handles them and they are freed; a
// line whose values do not match the keys is logged with mismatch
// (arguments: reader, file name, line number) at LOG_ERR, sets
// confCheckResult to -2 and is skipped.  SECTION_ROWS_END at the End line,
// SECTION_ROWS_STOPPED when row said stop, SECTION_ROWS_EOF at the end of
// the file (the caller reports it).  The values are freed on every return.
sectionRowsEnd readSectionRows(const sectionAt& at, confKey* keys, const char* mismatch,
                               const std::function<char*()>& next,
                               const std::function<sectionRowNext()>& row);
