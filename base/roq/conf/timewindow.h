// Time windows: during which hours of the week something is open.  A window
// text is a blank-separated list of items "begin-end", each end an hour
// ("hh"), an hour and minutes ("hh:mm") or a week day with both ("d:hh:mm",
// 0 and 7 Sunday, 1 Monday ... 6 Saturday).  Parsing turns the items into
// one list of open intervals per week day (index 1 Monday ... 7 Sunday;
// index 0 is never used), merging intervals that overlap.
//
// Hours are hours + minutes / 60.  An interval [begin, end) with begin -1
// opens from midnight and end 25 closes at midnight; [-1, 25] is the whole
// day and [25, 25] marks a day that belongs to a window but never opens.  A
// day without a list is closed.
//
// A host's run window is one of these embedded in its host record
// (base/roq/conf/hostrec.h); there the text is "-" rather than null for a
// host without a window.
//
// Main thread only; no locks.
#pragma once

#include <ctime>

// One open interval of a day list.
struct dayWindow {
    dayWindow* next;  // next interval of the same day
    float begin;      // opening hour; -1 from midnight
    float end;        // closing hour, exclusive; 25 until midnight
};

enum { WINDOW_DAYS = 8 };  // list heads per week: 1..7 used

// A parsed window.
struct timeWindow {
    char* windows;                 // own copy of the text; null when none or after a failed parse
    dayWindow* week[WINDOW_DAYS];  // the day lists
    time_t nextChange;             // when to look again; 0 = not parsed or the parse failed
};

// The local week day (1 Monday ... 7 Sunday) and hour of a time.
struct weekdayHour {
    short day;
    float hour;
};

// Parses one item into the day lists.  0, or -1 after logging "Bad time
// expression in %s" or "Ambiguous time in %s" with the caller name.
int parseTimeWindow(const char* item, dayWindow** week, const char* caller);
// Parses every blank-separated item of text into window (whose lists must
// be empty).  1 when all parsed (also for no items); 0 for a null argument
// or a bad item, with windows null and nextChange 0.
int createWindow(const char* text, timeWindow* window);
// Merges [begin, end) into a day list.  Out of memory logs and loses it.
void insertWindInterval(dayWindow** head, float begin, float end);
// One node's share of a merge: 1 when the node took [begin, end) in, 0 when
// the two lie apart (touching ends join).
int mergeWindInterval(dayWindow* node, float begin, float end);
// A node [25, 25] (closed); null, logged, without memory.
dayWindow* newDayWindow();
// A deep copy of a day list; null for an empty list or without memory (a
// partial copy is freed).
dayWindow* copyDayWindows(const dayWindow* list);
// Parses one time "hh", "hh:mm" or "d:hh:mm": 0 with *hour and *day (day -1
// when none, Sunday as 7), or -1.  The fields are read by parseHourMin
// (below).
int parseDayTime(const char* text, float* hour, int* day);

// Frees a day list and nulls the head; the eight lists of a week.
void freeDayWindows(dayWindow** head);
void freeWeekWindows(dayWindow** week);

// The local week day and hour of t.
void getWeekdayHour(weekdayHour* out, time_t t);
// Evaluates one interval at the hour: sets *open when the hour is inside,
// lowers *nextChange to the time the interval's state changes next, and
// returns that time.
time_t checkWindow(const weekdayHour* at, unsigned char* open, time_t* nextChange,
                   const dayWindow* interval, time_t now);
// 1 open, 2 closed now; 3 for a null window.  Lowers nextChange.
int windowStatusNow(timeWindow* window);
// 0 while no change is due (now before nextChange, or nextChange 0);
// otherwise recomputes nextChange from midnight down and answers 1 open or
// 2 closed; 3 for a null window.
int windowStatusDue(timeWindow* window);

// "hh", "hh:mm" or "d:hh:mm": hours 0..23, minutes 0..59, day 0..7 with 0
// turned into 7 (-1 when none).  0, or -1.
int parseHourMin(const char* text, int* minutes, int* hours, int* day);
