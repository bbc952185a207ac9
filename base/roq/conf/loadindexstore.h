// The stores behind the read-only names of the load-index table
// (loadindex.h).  liTableToFill is this layer's own: its readers name, add
// and remove entries through it.  The others are load collection's, whose
// work the run-time fields and the extra load record: the load sender, the
// load reader and the thresholds' start-up steps call them, and so does this
// layer.  No other layer calls these (README's Owned writers table, checked
// by scripts/layercheck.sh); placement sets the extra load through load
// collection's setExtraLoad.
//
// Main thread only.  Each store ignores positions outside the table (or the
// extra-load array), and does nothing while there is none.
#pragma once

#include "base/roq/conf/loadindex.h"

// The table's rows, writable; null until initLiStruct has run.
liStruct* liTableToFill();

// valueSent of the first n entries from values[0 .. n - 1]: the load vector
// just sent.
void storeLiValuesSent(const float* values, int n);
// currentValue of entry i.
void storeLiCurrentValue(int i, float value);
// busyThreshold of the first n entries from thresholds[0 .. n - 1].
void storeLiBusyThresholds(const float* thresholds, int n);
// exchThreshold of entry i.
void storeLiExchThreshold(int i, float threshold);
// Entry i of extraLoad.
void storeExtraLoad(int i, float value);
