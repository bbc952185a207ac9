// The local host's architecture text, which the host reports and which the
// master maps to a host model (base/roq/conf/hosttype.h).
#pragma once

#include <string>

struct pfCpuIdent;

// The architecture text of the local processor, in a static buffer valid
// until the next call: for x86-64 the family "EM64T" (Intel) or "amd64",
// then "_" and the clock rate in MHz (0 when no stable rate is known), then
// "_" and the processor name with everything but letters and digits
// removed.  Other processors give "i686"-like or "ia64" texts, or "" when
// unknown.
const char* getLocalHostArch();

// The same text from identified facts (the seam for tests).
std::string hostArchFromIdent(const pfCpuIdent& ident);
