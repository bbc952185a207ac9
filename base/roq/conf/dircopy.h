// Directory copy helpers for the snapshot backup of the orchestration
// layer's kernel daemon: the local time, directories with their parents, and
// a tree copied file by file.  Every failure is logged at LOG_WARNING as a
// failed snapshot copy and reported as 0; none stops the daemon.  Main
// thread; no state.
#pragma once

#include <ctime>

// Fills *out with the local time of t and returns out.
struct tm* copyLocalTime(time_t t, struct tm* out);
// Creates path with its missing parents.  1 when it is a directory
// afterwards, 0 otherwise (logged).
int makeDir(const char* path);
// Copies one regular file.  Without overwrite an existing target is left
// alone (1).  1 copied or skipped, 0 failed (logged).
int copyFile(const char* source, const char* target, int overwrite);
// Copies the tree under source into target (which must exist).  Directory
// links are copied as links, never followed; entries that are neither files,
// directories nor links are skipped.  A failed entry is logged and the copy
// goes on; 1 when everything was copied, 0 otherwise.
int copyDirTree(const char* source, const char* target, int overwrite);
