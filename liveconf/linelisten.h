// The listener through which configuration readers hand live
// reconfiguration the lines of a file they read, so that it can keep a
// mirror of the file and later write changes back around the lines it
// did not touch.
//
// This first form keeps the lines as delivered, per line list; the parsing
// of the lines into sections and items joins it in place.
//
// Main thread only.
#pragma once

#include <string>
#include <vector>

// The line list of the cluster file.
enum { LIC_CLUSTER_LINE_LIST = 6 };

// Creates (or empties) line list id under the name.  0.
int LiC_registerLineList(int id, const char* name);
// Records one line of the file behind line list id, as read and without its
// line feed; flag 1 for a line in effect, 0 for one out of time.  Lines for
// a list that is not registered are not kept.  0, or -1 for a null line.
int LiC_lineListenerFunc(int id, const char* line, int flag);
// Turns persistence of live changes off: the mirror is still built.
void LiC_disablePersist();
// 1 unless LiC_disablePersist was called since the last reset.
int LiC_persistEnabled();

// Tests only: one delivered line and the lines of list id so far (empty
// when the list is not registered); forget every list and flag.
struct licLine {
    std::string text;
    int flag;
};
std::vector<licLine> LiC_lineListLines_(int id);
void LiC_resetLineLists_();
