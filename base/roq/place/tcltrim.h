// Trimming of a translated Tcl select script ("expr ..."): the new script
// keeps only the conditions that concern the names of the trimming set
// (addResReqTrimCriterion), lower bounds on memory-like values, and, for
// other resources, a defined2 test in place of the condition.  With the
// trimming mode on (setResReqHint non-zero) everything outside the set
// goes.
//
// The expression is read with an operator stack and an operand stack
// (shunting-yard) and rebuilt bottom-up as text.
//
// Main thread only: the resource-name table is process-wide.
#pragma once

struct listHead;

// Trim states.
enum { TCLTRIM_RUNNING = 0, TCLTRIM_END = 1, TCLTRIM_SYNTAX = 2, TCLTRIM_NOMEM = 3 };

// Operand kinds and flags.
enum { TCLT_WORD = 0, TCLT_COMMAND = 1, TCLT_FUNCTION = 2, TCLT_TEXT = 3 };
enum { TCLT_KEPT = 1, TCLT_DROPPED = 2, TCLT_MEMORY = 8, TCLT_DEFINED2 = 16 };

struct tclTrimState {
    int state;            // TCLTRIM_*
    char errText[132];    // with TCLTRIM_SYNTAX
    char* result;         // the new script (owned)
    char* text;           // the record's copy of the input (owned)
    int position;         // the next byte to read
    listHead* opStack;    // "<tcl trimming op stack>"
    listHead* exprStack;  // "<tcl trimming expr stack>"
};

// 0 with the new script in st->result, or -1 (state TCLTRIM_SYNTAX with
// errText, or TCLTRIM_NOMEM; -1 also for a missing argument).  The state
// is cleared first; free what it holds with freeTclTrimState.
int trimTclResReq(tclTrimState* st, const char* script);
// Frees the result, the copy and both stacks with their entries; the record
// itself is the caller's.
void freeTclTrimState(tclTrimState* st);

// Fills the name table from the Tcl evaluator's resource names.  0, or -1
// (no evaluator copy, or no memory).
int buildTclResNameTab();
// 0 for a name in the table, -1 otherwise or without the table.
int isTclResName(const char* name);
// Tests: drop the name table.
void resetTclTrim_();
