// The logger's process-wide state, shared by the line writer (logger.cc)
// and the opening of the files (logopen.cc).  Not for other modules.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <mutex>
#include <string>

enum logKind { LOG_KIND_MAIN = 0, LOG_KIND_PERF = 1, LOG_KIND_QUERY = 2 };

// The mask's one word (read by logLevelPasses in logger.h, without a call).
extern int logMaskWord;

struct LogState {
    std::string path;            // main log; empty means no file
    std::string perfPath;        // performance log
    std::string queryPath;       // query log
    std::string dir;             // directory of the main log after fall-backs
    std::string missingDirSaid;  // the configured log directory found missing, once
    std::string fallbackSaid;    // the log file given up for the fall-back one, once
    std::string ident;           // program name in file names (at most 255)
    std::string shortIdent;      // first 9 characters of the ident
    std::string host;            // host part of the file names, taken at open
    std::string fallbackDir;     // the temporary directory, once used
    int& mask = logMaskWord;     // nothing passes until the first open
    int state = 0;
    const char* version = "3.4.0";
    int maxSizeMb = 0;
    int maxFiles = 0;
    long lastRotationCheck = 0;
    std::string unusableSaid;  // the unusable log path last reported

    // The lock that serialises every write.  Recursive so that a log call
    // made by something the logger calls cannot deadlock; such a call is
    // dropped (see nq_logmsg).
    std::recursive_mutex lock;
};

LogState& logState();

// Path building and safe file handling, shared with the opening code.
// Opens an existing regular single-link file for appending, never through
// a symbolic link; -1 with errno (ELOOP for a link, EMLINK for a file with
// several names, EINVAL for a non-regular file).
int logOpenExisting(const std::string& path);
// Creates a new file exclusively, never through a link; -1 with errno.
int logCreateNew(const std::string& path, int mode);
// Whether the directory of path may be written by other users (the shared
// temporary directory); when its state cannot be read, it counts as shared.
bool logInSharedDir(const std::string& path);
// logOpenExisting, and in a shared directory the file must also belong to
// the effective user (EPERM otherwise): a file another user planted there
// is never appended to nor given a mode.
int logOpenOwn(const std::string& path);
// Gives a newly made log the parameter file's owner and group; in a shared
// directory only the group, so the file stays the effective user's own.
void logGiveOwner(int fd, const std::string& path);
// Says once, on the system log and standard error, that the log file at
// path cannot be used (err: why) and only the lines syslog takes reach anyone.
// Said again only for another path, or after the log worked again.
void logSayUnusable(const std::string& path, int err);

// The log thread's share of the writer (util/logthread.cc).
// Formats a message with the extra conversions ("%M", "%N", "%k", "%m").
void logFormatText(char* buf, size_t size, const char* fmt, int savedErrno, va_list ap);
// Renames the numbered files of a live file past its size limit.
void logRotateFile(int fd, const std::string& path, const std::string& dir,
                   const std::string& shortIdent, const std::string& host, int maxSizeMb,
                   int maxFiles);
// The host part of the file names, as taken at open.
std::string logHostPart();
