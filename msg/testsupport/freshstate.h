// Tests only: every test of a program starts from the module state a fresh
// process has, so that the program passes run whole and in any order, as it
// does one test per process.
#pragma once

namespace freshstate {

// Puts the messaging layer and what it stands on (the name cache and its
// scripted resolver, the client's channels and caches, the kept answers,
// the strict-mode decision, the parameter tables and the configuration
// environment, the logger, the clock) back as a fresh process has them.
void resetMsgLayer();

// Runs fn before every test of the program (before its fixture is made).
// Returns true, for use in a namespace-scope initialiser.
bool beforeEachTest(void (*fn)());

}  // namespace freshstate
