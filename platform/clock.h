// The clock seam.  Everything in the system that reads the time of day or
// measures an interval asks here, so that tests can freeze or move time
// instead of sleeping.  Both readings default to the real clocks.
#pragma once

#include <sys/time.h>

#include <cstdint>
#include <ctime>

// Seconds since the epoch (the time of day).
time_t pfTime();
// The time of day in seconds and microseconds, for the millisecond timers.
void pfTimeOfDay(struct timeval* tv);
// Monotonic milliseconds, for intervals and time-outs.
int64_t pfMonoMs();
// Monotonic microseconds, for the cost of work too short for milliseconds
// (the share each sender's requests take of the loop).
int64_t pfMonoUs();

// Tests only: freeze both clocks at the given readings, move them, or go
// back to the real clocks.  Not for use while other threads read the clock
// unless the test owns those threads.
void pfClockSet(time_t now, int64_t monoMs);
void pfClockAdvance(int64_t ms);
void pfClockReal();
// False while a test holds the clocks frozen: a reading then says nothing
// of the kernel's own clocks.
bool pfClockIsReal();
// Tests only: freeze the clocks with the time of day at the given seconds
// and microseconds (the monotonic reading keeps its frozen or real value).
void pfClockSetTimeOfDay(time_t sec, long usec);
