// Two whole-file rewriters beside the cluster file edits: setting keys in
// the parameter file while the daemon runs (the configuration-update
// request), and converting a host cache file of the older layout, which has
// no JOINTIME column, to the current one.  Both end in a temporary file in
// the same directory, fsync and rename: a failure leaves the old file whole.
//
// Main thread only.
#pragma once

#include <string>

// Sets each key of the list in the parameter file (zeb.conf in the
// orchestration layer's mode, else nqx.conf; in the daemon's configuration
// directory, else ZEB_CONFDIR or NQX_CONFDIR): every "KEY=..." line of a
// listed key becomes "KEY=value" (a null value: empty; a value of several
// words and no quote is written in quotes), keys the file lacks
// are appended in list order.  Keys compare exactly with the text before a
// line's first "=".  Entries with a null or empty key are skipped.  Keys
// holding "=", "#" or a control character, and values holding "#" or a
// control character, are refused.  The new text is written only when it
// passes what the next start does with the file: the reader takes every
// line, each listed key reads back as exactly the value sent and every
// other setting as before, and the start's check (setParamFileCheck) finds
// nothing.  The parameter tables in memory are not changed.  1 when the
// file was rewritten, 0 on any failure or refusal (file unchanged).
int upgradeNqxConfFile(int numVar, char** nameList, char** valList);

// upgradeNqxConfFile in two steps, for a caller whose start's check runs
// beside its loop.  prepareParamFileUpdate builds the new text and judges
// it by everything but the start's check (1; 0 after logging, nothing to
// write); writeParamFileUpdate writes it, unless the file changed since it
// was read (1; 0 after logging, the file unchanged).
struct paramFileUpdate {
    std::string path;    // the parameter file
    std::string before;  // its text as read
    std::string after;   // the text to write
};
int prepareParamFileUpdate(int numVar, char** nameList, char** valList, paramFileUpdate* update);
int writeParamFileUpdate(const paramFileUpdate& update);

// The start's check of a parameter file not yet in place: the new text at
// candidatePath, judged as the file at filePath, waited for by
// upgradeNqxConfFile.  0 when it passes.  Null: the reading alone judges.
// The daemon waits for no check: it takes the two steps above, its check
// beside its loop in between.
using paramFileCheckFn = int (*)(const char* candidatePath, const char* filePath);
void setParamFileCheck(paramFileCheckFn check);

// Adds the JOINTIME column to a host cache file of the older layout: the
// header line gets "  JOINTIME", every host line "  0".  The new text goes
// to "<path>.tmp", which is renamed over the file.  1 converted, 0 a write
// failed (file unchanged, the ".tmp" file removed), -1 the file or the
// ".tmp" file could not be opened.
int refreshCachedFileToNew(const char* path);
