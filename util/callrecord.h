// The record of calls into parts of the daemon that are not built yet: each
// of their first forms notes its call here as one text line, so that tests
// of the callers can see what was called, in which order and with what.
//
// Recording is a test facility: it is off, and a call costs nothing but
// one test, until a test calls resetRecordedCalls_().
//
// Main thread only.
#pragma once

#include <string>
#include <vector>

// Appends a printf-style line.
void recordCall(const char* format, ...) __attribute__((format(printf, 1, 2)));
// The lines so far.
const std::vector<std::string>& recordedCalls();
// The lines that begin with prefix.
std::vector<std::string> recordedCalls(const std::string& prefix);
// Tests only: forget the lines and record from now on.
void resetRecordedCalls_();
