// The periodic timer: the due time of the next periodic pass, which bounds
// the select loop's wait.
//
// The timer runs on the monotonic clock (platform/clock.h): a step of the
// time of day, backwards or forwards, must neither stall the load exchange
// and the election nor fire them early.  Nothing stored or sent depends on
// the timer's readings.
//
// Main thread only.
#pragma once

#include <sys/time.h>

#include <cstdint>

// Due time of the next periodic pass, on the monotonic clock.
extern struct timeval periodicTimer;

// Arms the timer one sample interval ahead: an interval of at least 1 s
// adds its whole seconds, a shorter one its microseconds (truncated), with
// whole seconds of the microsecond field carried into the seconds.
void timerInit();
// The time left until the timer is due; 0 s 0 us once it is.
void timerRemaining(struct timeval* left);
// 1 when the timer is due.
int timerDue();
// The same against a reading of the monotonic clock (milliseconds) the
// caller already took: the loop reads the clock once a pass.
void timerRemaining(int64_t nowMs, struct timeval* left);
int timerDue(int64_t nowMs);
