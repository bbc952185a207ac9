// The external load-information programs: the per-sample step that reads
// their reports, and the values they give for built-in indices.
//
// Main thread only.
#pragma once

#include "base/roq/core/loadindex.h"

// One float per built-in index: the value an external program reported for
// it, 2^31 when none did.
extern float eroqBuiltinValues[NBUILTINDEX];

// The per-sample step: reads the programs' reports.  First form: the call
// is recorded and nothing is read.
void getusr();
// The blank-separated names the external programs serve, or null when
// there is none.  First form: null (no program runs).
const char* getEroqRes();

// Tests only: every built-in value back to 2^31.
void resetEroq_();
