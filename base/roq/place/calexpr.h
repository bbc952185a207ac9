// The calendar languages: calendar expressions (which days a calendar
// holds), calendar time lists (at which hours and minutes of its days
// something starts, and for how long) and bracketed index lists, all read
// through one scanner, plus the check of a calendar name.
//
// The parsers are recursive descent with the grouping the languages define:
// "&&" and "||" share one precedence and group to the right, and "!" covers
// everything to its right.  Nesting driven by the text is capped; past the
// cap the parse fails with "yacc stack overflow".
//
// Messages: every error is written as "[error N] <where> <text>" into one
// process-wide buffer (calErrorText) and calerrno tells its kind.  A syntax
// error ends the parse; the other errors let it go on so that the last one
// remains for the caller, and the parse then fails as a whole.
//
// Main thread only: the scanner, the message buffer, the lookup hook and
// the default owner are process-wide.
#pragma once

#include "base/roq/place/calendar.h"

// Token codes of the scanner.  Single characters scan to their own code, so
// some codes are shared: "dates" and "(" are both 40.
enum {
    CALT_END = 0,
    CALT_NUMBER = 1,
    CALT_REAL = 2,
    CALT_MON = 4,  // .. CALT_SUN = 10
    CALT_SUN = 10,
    CALT_JAN = 11,  // .. CALT_DEC = 22
    CALT_DEC = 22,
    CALT_YY = 23,
    CALT_FY = 24,
    CALT_WEEK = 25,
    CALT_MONTH = 26,
    CALT_QUARTER = 27,
    CALT_DAY = 28,
    CALT_OR = 29,
    CALT_AND = 30,
    CALT_LE = 31,
    CALT_GE = 32,
    CALT_NOT = 33,  // "!" and also "=="
    CALT_DOTDOT = 34,
    CALT_H = 35,
    CALT_M = 36,
    CALT_STRING = 37,
    CALT_NAME = 38,
    CALT_RANGE = 39,
    CALT_DATES = 40,
};

// How deep the text may nest expressions before the parse gives up.
enum { CAL_MAX_DEPTH = 200 };

// The host program's calendar lookup (none in roq): the calendar of that
// name, or null.  calDefaultOwner is the owner tried second ("name@owner").
extern calendarRec* (*calLookupHook)(const char* name);
extern const char* calDefaultOwner;

// The expression tree of a calendar text, or null after an error (message
// in calErrorText, kind in calerrno; nothing half-built is left behind).
// msg, when not null, points at the message afterwards ("" on success).
calExpr* parseCalendarExpr(const char* text, const char** msg);

// A time list "[owner:]hours:minutes ['text' duration [m|h]]".  Out: the
// calendar name (malloc'd "name" or "name@owner", null without an owner),
// the hour and minute lists (malloc'd, count first; "*" is every hour or
// minute), and the duration in minutes (0 without one).  0, or -1.
int parseTimeList(const char* text, char** calName, int** hours, int** minutes, int* duration);

// An index list "[1-10:2,15] ['text' N]".  Out: a malloc'd array of
// {from, to, step} with its length, and the trailing count N (0 without
// one).  0, or 1 after an error.
int parseIndexList(const char* text, rangeSpec** list, int* n, int* count);

// 1 when the text is a valid calendar name ("name" or "name@user"), else 0
// with *msg pointing at the reason in a process-wide buffer.
int checkCalendarName(const char* name, const char** msg);

// The text of the last parse failure ("" when none).
const char* calErrorText();

// Tests: the first token of a text, its code and kept text.
int scanCalToken_(const char* text, char* kept, int size);
// Tests: forget the scanner's state and the last message.
void resetCalExpr_();
