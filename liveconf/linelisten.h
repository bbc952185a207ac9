// The listener through which configuration readers hand live
// reconfiguration the lines of a file they read, and the creation and
// release of the mirror (mirror.h) that the lines fill: every line is
// classified, the lines of a section are collected from its Begin line to
// its End line and built into items, and everything else is kept as it
// came so that a file written from the mirror equals the file read.
//
// Main thread only.
#pragma once

#include <cstdio>

#include <string>
#include <vector>

// The line list of the cluster file.
enum { LIC_CLUSTER_LINE_LIST = 6 };

// Line classes.
enum {
    LIC_CLASS_COMMENT = 0,
    LIC_CLASS_EMPTY = 1,
    LIC_CLASS_BEGIN = 3,
    LIC_CLASS_TITLE = 4,
    LIC_CLASS_ITEM = 5,
    LIC_CLASS_END = 6,
    LIC_CLASS_OUTOFTIME = 7
};

// Creates the mirror (freeing the one before), role "roq" 1 or "morv" 2.
// Without a live directory persistence state 2 is set.  0 only when role 2
// checked the live directory and it passed; -1 otherwise.
int LiC_confMappingInit(const char* liveDir, int threadFlag, const char* roleName);
// Frees the mirror, control sums and state (nothing while persistence is
// turned off).
void LiC_confMappingFree();

// Creates (or empties) line list id under the name.  0, -1 without a
// mirror.
int LiC_registerLineList(int id, const char* name);
struct LiC_objectConf;
// Registers a copy of the object record.  0, -1 without a mirror or record.
int LiC_registerObjectConf(const LiC_objectConf* record);

// Hands one line of the file behind line list id, as read and without its
// line feed; flag 1 for a line in effect, 0 for one out of time.  Lines for
// a list that is not registered are not kept.  0, or -1 for a null line.
int LiC_lineListenerFunc(int id, const char* line, int flag);
// The end of the reader's input: a pending continued line and the lines of
// a section still open are kept as they came.  0.
int LiC_lineListenerEnd(int id);
// Hands every line of fp (as written, without its line feed, in effect) to
// list id, then the end of the input.
void LiC_feedFile(int id, FILE* fp);
// Turns persistence of live changes off: the mirror is still built.
void LiC_disablePersist();
// 1 unless LiC_disablePersist was called since the last reset.
int LiC_persistEnabled();

// Classifies one joined line (text with its line feed).  *titleExpected is
// the listener's title flag: set by a Begin line, cleared by the title or
// first item line; *hSection is set when that line holds "=".
int LiC_lineClass(const std::string& text, int* titleExpected, int* hSection);
// 1 when the line continues on the next one.
int LiC_lineContinues(const std::string& line);

// Tests only: the physical lines of list id as the mirror would write them
// (empty when the list is not registered), each with the flag it came
// with; forget every list and flag.
struct licLine {
    std::string text;
    int flag;
};
std::vector<licLine> LiC_lineListLines_(int id);
void LiC_resetLineLists_();
