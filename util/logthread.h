// The log thread: a process may hand its messages to a background writer.
// The daemon never starts it; until initLogThread_ has run the hand-off
// declines and the logger writes in the calling thread.
#pragma once

#include <cstdarg>

// The enabled flag; the logger asks it before every hand-off.
int isLogThreadEnabled_();
// The hand-off: 0 when the message was queued or dropped by the mask, -1
// when the caller must write it itself.
int logThreadMsg_(int level, const char* fmt, va_list ap);
