// The slave configuration record as a slave decodes it from the master's
// reply or announcement: the first byte picks the peer's version (before
// or after the external program's settings), the rest is the record.  What
// decodes must encode again, and nothing may be left behind.
#include <cstdint>

#include "base/roq/load/sroqconf.h"
#include "fuzz/fuzzsupport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    ZEBHeader h = fuzz::peerHeader(in.byte() % 2 ? 13 : 34);
    fuzz::roundTrip<minSRoqConfData>(
        in.bytes(), [&h](XDR* x, minSRoqConfData* r) { return xdr_minSRoqConfData(x, r, &h); });
    return 0;
}
