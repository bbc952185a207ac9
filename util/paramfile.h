// The parameter file reader: nqx.conf, zeb.conf and nqx.sudoers are lists
// of NAME=value lines.  Reads one file (or the master's copy of one) into
// the parameter tables and finds where the two main files are.  The order in
// which the sources are combined is the configuration environment's
// (params.h).
//
// Line format: the first blank-separated word must hold "="; the key is the
// text before it.  Nothing after "=" sets the empty text; a blank right
// after "=" is an error; otherwise one word or one "double-quoted text"
// (blank runs inside kept as one space), and nothing after it.  A logical
// line must be shorter than 4095 characters.  Keys match exactly.
//
// Thread-safety: process-wide buffers and kept paths; main thread only.
#pragma once

#include <string>
#include <utility>
#include <vector>

struct configParam;

// Longest path of a parameter file; a longer one is a failed open (24).
enum { PARAM_PATH_MAX = 255 };

// Reads one file into the tables (either may be null).  Keys beginning with
// SKIP (may be null) are ignored.  Every row of an accepted key in both
// tables gets a copy of its value.  For a path whose last component is
// "nqx.sudoers" the file must be owned by root and allow no access to group
// or others.  0, or -1 with nqerrno: 24 (cannot open), 93/94 (sudoers), 108
// (network unreachable), 23 (no memory, at once), or the code of the first
// bad line (25 too long, 68 syntax) after every good line was applied.
int readfileconfenv(configParam* libTable, configParam* callerTable, const char* path,
                    const char* skip);
// The settings one file gives as readfileconfenv reads it: each good
// line's key and value, in file order (keys beginning with SKIP passed
// over).  0, or -1 with nqerrno as readfileconfenv (the good lines' pairs
// still given).  The bad-line record is left alone.
int readParamFileSettings_(const char* path, const char* skip,
                           std::vector<std::pair<std::string, std::string>>* settings);
// A check of a parameter file not yet in place: every read of the file at
// FOR_PATH (the same file under any name) reads TEXT_PATH instead, while
// every message still names the file read.  Null arguments end it.  0, or
// -1 when FOR_PATH cannot be resolved.
int setParamFileStandIn_(const char* forPath, const char* textPath);

// The first line of a parameter file that did not parse since the last
// clear: its line number (0 for none), with its file and library error.
int getConfBadLine_(std::string* path, int* code);
void clearConfBadLine_();
// The keys given twice in a parameter file read since the start, each
// text naming the file and both lines (the first 100): read before a log
// is open, they are kept for the program to log once it can.
const std::vector<std::string>& paramFileRepeatedKeys_();

// The path of nqx.conf, searched once per process and kept: NQX_ENVDIR,
// then DIR, when "%s/nqx.conf" exists there, else the system root directory.
// 0, or -1 with nqerrno 23 (no memory) or 24 (the path would be too long).
int getNqxConfPath_(const char* dir, std::string* path);
// The path of zeb.conf, the same way: ZEB_ENVDIR, ZEB_CONFDIR, the
// parameter NQX_ZEB_ENVDIR, DIR, else the system root directory.
int getZebConfPath_(const char* dir, std::string* path);

// Reads the master's parameter file into the rows that are still unset,
// never into rows that name programs to run or security directories.
// 0, or -1 with nqerrno 109/116 (no master list, master not reached), 83
// (empty reply), a bad line's code; -1 without a new code when the master's
// NQX_ENABLE_ZEB differs from this host's.
int readroqconfenv(configParam* libTable, configParam* callerTable);

// One line into the shared name and value buffers (valid until the next
// call).  0, or -1 with nqerrno 25 (too long) or 68 (syntax).
int parseParamLine_(const char* line, char** name, char** value);

// The fetch of the master's parameter file (the get-configuration request).
// Stores the file's text in *content (empty: the reply had none).  0, or -1
// with nqerrno set.
using roqConfFetchFn = int (*)(const char* fileName, int useTcp, std::string* content);
// The fetch used when none is set: the client request path, which the
// messaging library's initenv_ registers before it reads anything.
void setRoqConfDefaultFetch_(roqConfFetchFn fetch);
// Replaces the fetch and the wait between tries (null restores each).
void setRoqConfFetch_(roqConfFetchFn fetch, void (*sleepSeconds)(int));
// What became of each candidate the default fetch asks (its name, the
// address it resolved to or why none, and that no reply came), for the
// message of a remote read that gives up.  Registered beside the fetch.
using roqConfExplainFn = std::string (*)();
void setRoqConfDefaultExplain_(roqConfExplainFn explain);

// Tests only: forget the kept paths.
void resetConfPaths_();
