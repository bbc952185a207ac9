// Inside the cluster file edits: the file names, the choice between the
// orchestration layer's and the product's configuration directory, the
// read-edit-write frame shared by the line edits, line and word helpers over
// whole lines, and the checks that keep request values from changing the
// file's structure.  Not for use outside the edit modules.
#pragma once

#include <string>
#include <vector>

namespace clstedit {

// The three names of one configuration directory and prefix.
struct clusterPaths {
    std::string cluster;  // <dir>/<prefix>.cluster.<name>
    std::string working;  // <dir>/.<prefix>.cluster.<name>
    std::string backup;   // <dir>/.<prefix>.cluster.<name>.bak
};

// Which file of the pair chooses the directory.
enum targetKind { TARGET_CLUSTER, TARGET_WORKING };

// The paths of pair 0 (ZEB_CONFDIR, "zeb") or 1 (NQX_CONFDIR, "nqx"); 0 when
// that directory is not set.
int pairPaths(int pair, const char* clusterName, clusterPaths* out);
// 1 when the cluster name can be part of a file name (no "/", control
// character, blank, and not "." or "..").
int isSafeClusterName(const char* name);

// The file of that kind in the first pair where it exists, read whole into
// *text.  0, or -1 after "stat" (missing), "invalid" (empty) or a read
// message.  A working copy must be a regular file reached without a link.
int readTarget(const char* caller, const char* clusterName, targetKind kind, std::string* path,
               std::string* text);
// Writes the new text over the target (nothing when unchanged).  0 or -1.
int writeTarget(const char* caller, const std::string& path, targetKind kind,
                const std::string& oldText, const std::string& newText);

// Whole lines, each with its line end (the last may have none).
std::vector<std::string> splitLines(const std::string& text);

int isBlankChar(int c);  // space, tab, LF, VT, FF, CR
int isBlankLine(const std::string& line);
int isCommentLine(const std::string& line);  // first non-blank is "#"
// The first word and the position after it.
std::string firstWord(const std::string& line, size_t* after);
// 1 when the line is "Begin <section>" (begin 1) or "End <any>" (begin 0,
// section ignored); names and keywords in any case.
int isBeginOf(const std::string& line, const char* section);
int isEndLine(const std::string& line);
// The line end of a line ("\n", "\r\n" or "").
std::string lineEnd(const std::string& line);
std::string withoutLineEnd(const std::string& line);

// Checks of values that reach a file line.
int hasBadChar(const char* text);   // control character or "#"
int isPlainWord(const char* text);  // non-empty, no blank, "(", ")" or bad char
// The text as one column value: a plain word as it is, several words as
// one "(...)" group, an already grouped "(...)" as it is.  0 when the text
// cannot be written safely.
int columnValue(const char* text, std::string* out);

int traceOn();  // the LC_TRACE debug class is on

}  // namespace clstedit
