// Host reports.
//
// The line names unavail, lockedU, lockedW, busy, resdown, sorvdown and
// lockedM; a host is OK when none of unavail, lockedU, lockedW, busy,
// resdown, lockedM and the removal mark is set, so a host whose batch slave
// daemon alone is down still reads OK.
#include "base/roq/core/hostreport.h"

#include <string>

#include "base/roq/conf/hostrec.h"
#include "util/logger.h"

void logHostStatus(int level, const char* caller, const hostNode* host) {
    if (host == nullptr || host->status == nullptr)
        return;
    const uint32_t word = host->status[0];
    const uint32_t okMask = HOST_STAT_UNAVAIL | HOST_STAT_LOCKED | HOST_STAT_LOCKED_WIND |
                            HOST_STAT_BUSY | HOST_STAT_RESDOWN | HOST_STAT_LOCKED_MASTER |
                            HOST_STAT_REMOVING;
    const char* name = host->hostName ? host->hostName : "";
    if ((word & okMask) == 0) {
        nq_logmsg(level, "%s: roq status for host <%s>: OK", caller, name);
        return;
    }
    static const struct {
        uint32_t bit;
        const char* text;
    } kNames[] = {
        {HOST_STAT_UNAVAIL, "unavail"},       {HOST_STAT_LOCKED, "lockedU"},
        {HOST_STAT_LOCKED_WIND, "lockedW"},   {HOST_STAT_BUSY, "busy"},
        {HOST_STAT_RESDOWN, "resdown"},       {HOST_STAT_SORVDOWN, "sorvdown"},
        {HOST_STAT_LOCKED_MASTER, "lockedM"},
    };
    std::string bits;
    for (const auto& n : kNames)
        if (word & n.bit)
            bits += std::string(" ") + n.text;
    nq_logmsg(level, "%s: roq status for host <%s>:%s", caller, name, bits.c_str());
}
