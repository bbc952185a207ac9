// Placement's test hooks: the counts only tests read and the switch only
// tests turn.  They live apart from the layer's headers so that those
// declare only what the daemon uses; each is defined beside the state it
// reads or sets, and compiled in always.  The direct evaluator's switch is
// tested, and its count raised, once for each host a Tcl requirement is
// evaluated for: a flag's test and an increment beside an evaluation that
// costs far more, and not on the ping or load-update path at all.
#pragma once

// False leaves every Tcl requirement to the interpreter itself (resetTcl_:
// true); the hosts the direct evaluator has answered since the interpreter
// started (base/roq/place/tcleval.h).
void tclFastPath_(bool on);
long tclFastAnswers_();

// How many nodes the day pool holds (base/roq/place/dayset.h).
int dayPoolSize_();

// How many names registerName has registered
// (base/roq/place/compositereq.h).
int registeredNameCount();
