// The system's event log as the logger reaches it: errors, warnings and,
// when configured, information lines of the system's own daemons are copied
// to it under an event source named after the running program.
#pragma once

// Event identifiers by level.
enum : unsigned {
    EVENT_ID_ERROR = 0xC0000003u,
    EVENT_ID_WARNING = 0x80000004u,
    EVENT_ID_INFORMATION = 0x40000005u,
};

// The highest level copied for a level name (NQX_LOG_MASK_WIN): null gives
// LOG_ERR; "LOG_ERR", "LOG_WARNING", "LOG_INFO" their levels; any other
// text 0, which lets nothing through.
int getWinLogMask(const char* name);

// Reports one event under the source.  1 when reported, else 0.
int writeEventLog(const char* text, unsigned id, int type, const char* source);

// Copies one log line to the event log when its level qualifies, the running
// program is one of the system's daemons, and it does not run inside a
// batch job.  Called by the logger for every message it offers.
void reportEventLogLine(int level, const char* text);

// Tests only: forget the event source built from the parameters.
void resetEventSource_();
