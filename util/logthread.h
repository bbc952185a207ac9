// The log thread: a process that logs heavily may hand its messages to a
// background writer.  Callers format the line and queue it; the thread takes
// the queued lines in batches, opens the log file once per batch, checks
// rotation, writes, and reports lines it had to drop while the queue was
// full.  The daemon never starts it: until initLogThread_ has run the
// hand-off declines and the logger writes in the calling thread.
//
// Locks: the queue lock guards the queues, the batch, the counters and the
// state; the settings lock guards the copied settings.  No path holds both;
// the thread does its file work with neither held.
#pragma once

#include <cstdarg>
#include <cstdio>

// Creates the locks, copies the logger's settings, sets the queue size (100
// to 500000; 10000 otherwise) and the discard flag, and enables the hand-off.
// 0.
int initLogThread_(int queueSize, int discard);
// The enabled flag; the logger asks it before every hand-off.
int isLogThreadEnabled_();
// The hand-off: 0 when the message was queued or dropped by the mask, -1
// when the caller must write it itself.
int logThreadMsg_(int level, const char* fmt, va_list ap);
// Drains the queue and stops the thread (returns once everything queued is
// written); nothing unless the thread runs.
void closeLogThread();
// A new queue size from 100 to 500000, when enabled.
void setLogThreadQueueSize_(int size);
// Reads NQX_LOG_THREAD, NQX_LOG_QUEUE_SIZE and NQX_DISCARD_LOG texts (null
// keeps the default silently) into enable (1), size (10000), discard (1).
void parseLogThreadParams_(const char* thread, const char* size, const char* discard, int* enable,
                           int* queueSize, int* discardOut);

// Copies of the logger's settings, kept up to date by the logger.
void setLogThreadPath_(const char* path);
void setLogThreadIdent_(const char* ident);
void setLogThreadDir_(const char* dir);
const char* getLogThreadPath_();
const char* getLogThreadIdent_();
const char* getLogThreadDir_();
void setLogThreadRotation_(int maxSizeMb, int maxFiles);
void getLogThreadRotation_(int* maxSizeMb, int* maxFiles);

// Opens the log file for appending without following a planted link or
// writing through a second name; a missing file is created exclusively and
// given the parameter file's owner.  0 with *out, or -1.
int openLogFileSafe_(const char* path, FILE** out);
// Passes each line of text to the event log with the level read from the
// line (7 when it cannot be read or lies outside 0..7).
void logLinesToEventLog_(const char* text);

// Tests only: stop everything and forget the settings.
void resetLogThread_();
