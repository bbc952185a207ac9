// String, number and text helpers shared by every part of the system.
#pragma once

#include <cstddef>
#include <ctime>

// Time text types of timeToTextBuf_.
enum {
    TIME_TEXT_CTIME = 0,       // the full ctime text with its line feed
    TIME_TEXT_NO_NEWLINE = 1,  // without the line feed (24 characters)
    TIME_TEXT_NO_WEEKDAY = 2,  // from the fifth character (20 characters)
    TIME_TEXT_NO_YEAR = 3,     // without the year (19 characters)
    TIME_TEXT_MONTH_MIN = 4,   // month, day, hours and minutes (12 characters)
    TIME_TEXT_DATE = 5,        // "%.2d/%.2d/%.4d": month, day, year
    TIME_TEXT_CLOCK = 6,       // "%.2d:%.2d:%.2d": hours, minutes, seconds
};

// The local time as ctime shapes it (day padded with a space), cut by type,
// in the caller's buffer (at most size - 1 characters).  Nothing happens
// for a null buffer or a size below 2.  The first argument is not used.
char* timeToTextBuf_(void* unused, int type, const time_t* when, char* buf, int size);
// The same into one static 80-byte buffer.
const char* timeToText_(void* unused, int type, const time_t* when);

// 1 if the whole text is a base-10 integer without range error and not
// below -2147483646.
int isIntString_(const char* text);
