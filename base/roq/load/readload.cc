// Load sampling.  First form: the call is recorded; the readers of the
// load indices and the load exchange take its place.
#include "base/roq/load/readload.h"

#include "base/roq/core/callrecord.h"

void readLoad(int status) {
    recordCall("readLoad(%d)", status);
}
