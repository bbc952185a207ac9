// The system's event log.  On Linux an event is one syslog(3) line with the
// facility LOG_DAEMON, reported under the event source as its ident.  The
// sink is replaceable so that tests can capture what would be reported.
#pragma once

// Event types, as the event-log callers name them.
enum { PF_EVENT_ERROR = 1, PF_EVENT_WARNING = 2, PF_EVENT_INFORMATION = 4 };

using pfEventSink = void (*)(const char* source, int type, unsigned id, const char* text);

// Reports one event.  Returns 1 when it was handed to the sink, 0 when the
// arguments cannot make an event (no source or no text).
int pfEventLogWrite(const char* source, int type, unsigned id, const char* text);

// Tests only: replace the sink (null restores syslog).  Returns the old one.
pfEventSink pfSetEventLogSink(pfEventSink sink);
