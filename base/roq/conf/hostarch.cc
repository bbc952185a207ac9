// The architecture text of the local host.
//
// Its "_"-separated fields (family, speed when the clock rate is known,
// processor name) are what model matching compares, so the text must keep
// that shape and stay the
// same at every start: the family is never uname's "x86_64" (its "_" would
// split it) and the speed is a fixed rate, never a sampled one.
#include "base/roq/conf/hostarch.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "base/roq/conf/hosttype.h"
#include "platform/cpuinfo.h"
#include "util/logger.h"

namespace {
const size_t kArchLen = 128;  // architecture texts hold at most 127 characters
}

std::string hostArchFromIdent(const pfCpuIdent& ident) {
    const std::string& m = ident.machine;
    std::string family;
    if (m == "x86_64" || m == "amd64") {
        family = ident.vendor == "GenuineIntel" ? "EM64T" : "amd64";
    } else if (m.size() == 4 && m[0] == 'i' && m[1] >= '3' && m[1] <= '6' && m.substr(2) == "86") {
        int level = ident.family >= 3 && ident.family <= 6 ? ident.family : 6;
        family = "i" + std::to_string(level) + "86";
    } else if (m == "ia64") {
        family = "ia64";
    } else {
        return std::string();
    }
    std::vector<char> name(ident.modelName.begin(), ident.modelName.end());
    name.push_back('\0');
    stripNonAlnum(name.data());
    // An unknown clock rate (0) adds no field of its own.
    std::string text = family;
    if (ident.mhz != 0)
        text += "_" + std::to_string(ident.mhz);
    text += std::string("_") + name.data();
    if (text.size() >= kArchLen)
        text.resize(kArchLen - 1);
    return text;
}

const char* getLocalHostArch() {
    static char buf[kArchLen];
    pfCpuIdent ident;
    if (pfCpuIdentify(&ident) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed, %m.", "getLocalHostArch", "open", "/proc/cpuinfo");
        buf[0] = '\0';
        return buf;
    }
    snprintf(buf, sizeof buf, "%s", hostArchFromIdent(ident).c_str());
    return buf;
}
