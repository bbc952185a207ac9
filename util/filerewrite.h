// Whole-file reads and crash-safe rewrites of the configuration files the
// daemon changes while it runs (the cluster file, its working copy and
// backup, the parameter file).  A rewrite writes a temporary file in the
// target's own directory, flushes it to disk and renames it over the
// target, so a failure at any moment leaves either the old text or the new
// one whole, never a shortened file.  The target keeps its name, mode and
// owner.  When the target is a symbolic link and links are followed, the
// file it points at is replaced and the link stays a link.
//
// Messages follow the editing operations' forms, under the caller's name:
// "%s: %s(%s) failed." with the failing call and the path, and
// "%s: %s() failed." with "fwrite" when the text could not be written.
//
// Thread-safety: none needed; the callers run on the main thread.
#pragma once

#include <sys/stat.h>

#include <string>

// Reads the whole file into *text.  0, or -1 after "%s: %s(%s) failed."
// with "fopen" or "fread".  noFollow refuses a symbolic link (as a failed
// open).
int readWholeFile(const char* caller, const char* path, std::string* text, int noFollow);

// Replaces the file at path with text.  followLink: a link is resolved and
// its target replaced; otherwise path itself is replaced.  A target that
// does not exist yet is created with the mode and owner of *modeFrom when
// given, else 0666 less the process's file-creation mask.  0 or -1 (the old
// file unchanged, the temporary file removed).
int rewriteFileSafely(const char* caller, const char* path, const std::string& text, int followLink,
                      const struct stat* modeFrom);
