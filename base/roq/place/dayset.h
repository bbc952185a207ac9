// Day sets of the calendar facility: ascending singly linked lists of int
// dates (or any ints).  Evaluating a calendar makes and combines many short
// lists, so nodes are recycled through one process-wide pool instead of
// going back to the allocator each time.
//
// Ownership: every function that takes a set consumes it (its nodes are
// reused in the result or returned to the pool) unless it says it only
// reads.  Main thread only; the pool has no lock.
#pragma once

// One day of a set.
struct dayNode {
    int value;
    dayNode* next;
};

// One record of the calendar parser's linked int lists.
struct intList {
    int value;
    intList* next;
};

// A node from the pool, or a new zeroed one; null without memory.
dayNode* newDayNode(int value);
// Returns every node of the set to the pool.
void releaseDays(dayNode* set);
// Frees every pooled node (tests, and a program that is done with calendars).
void freeDayPool();

// Reading only.
int dayCount(const dayNode* set);
// The value of the n-th node (1-based); 0 when n < 1 or the set is shorter.
int nthDay(int n, const dayNode* set);
// 1 when both sets hold the same values in the same order.
int daysEqual(const dayNode* x, const dayNode* y);
// 1 when the value is in the set.
int hasDay(int value, const dayNode* set);

// Inserts the value in order unless it is there; the new head (null when no
// node can be had: the set is then released).
dayNode* addDay(int value, dayNode* set);
// Unlinks the first node with the value; the new head.
dayNode* removeDay(int value, dayNode* set);
// Keeps the values in [a, b]; b < a empties the set.  The new head.
dayNode* restrictDays(int a, int b, dayNode* set);
// Merges two sorted sets, x's node first on equal values, so a value in both
// appears twice.  Null (both released) when the pool and allocator are out.
dayNode* unionDays(dayNode* x, dayNode* y);
// The nodes of x whose values also appear in y (walked as sorted sets).
dayNode* intersectDays(dayNode* x, dayNode* y);
// The nodes of x whose values do not appear in y (walked as sorted sets).
dayNode* minusDays(dayNode* x, dayNode* y);
// A new set of the records' values in their order (reads the records); null
// for none or without memory.
dayNode* copyDayList(const intList* records);
// Copies a count-prefixed int list (to[0] the count); a count of 2147483647
// stands for n values 0 .. n - 1.  to must hold the resulting count + 1.
void copyIntList(int* to, const int* from, int n);
