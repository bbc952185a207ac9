// Coders of the job resource-usage records.  A decoder that fails leaves
// nothing allocated and the record's arrays empty, so a caller can simply
// log and go on; counts from the wire are checked against the bytes left
// before anything is allocated.
#include "msg/rec_jobusage.h"

#include <atomic>
#include <cfloat>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "msg/xdrguard.h"
#include "msg/xdrutil.h"
#include "util/logger.h"

namespace {

std::atomic<int> gClientXdrVersion{-1};

// Least wire bytes of one element-wrapped process entry and process group.
const unsigned kMinPidElem = 20;
const unsigned kMinPgidElem = 8;

// True when the receiving side understands fields of versions above floor.
bool clientAllows(int floor) {
    int v = gClientXdrVersion.load();
    return v == -1 || v > floor;
}

bool traceTimes() {
    return (logClass & (LC_TRACE | LC_EXEC)) != 0;
}

int hdrVersionOrNone(const ZEBHeader* hdr) {
    return hdr != nullptr ? hdr->version : -1;
}

// One word of a time half; a word that cannot be coded is logged under
// fname.
bool timeWord(XDR* xdrs, int* word, const char* fname) {
    if (xdr_int(xdrs, word))
        return true;
    nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", fname, "xdr_int", "tmp");
    return false;
}

// The trace line of either time half once its word is decoded.
void traceDecoded(const char* fname, int word, uint32_t time, const ZEBHeader* hdr) {
    if (traceTimes())
        nq_logmsg(LOG_DEBUG3,
                  "%s: after decode, source %d(%#x), current timeval: %ld(%#lx), hdr "
                  "version: %d",
                  fname, word, static_cast<unsigned>(word), static_cast<long>(time),
                  static_cast<unsigned long>(time), hdrVersionOrNone(hdr));
}

int xdrPidInfoEnt(XDR* xdrs, pidInfoEnt* ent) {
    uint32_t words[4] = {static_cast<uint32_t>(ent->pid), static_cast<uint32_t>(ent->ppid),
                         static_cast<uint32_t>(ent->pgid), static_cast<uint32_t>(ent->jobid)};
    if (!xdr_fourWords_(xdrs, words))
        return 0;
    if (xdrs->x_op == XDR_DECODE) {
        ent->pid = static_cast<int32_t>(words[0]);
        ent->ppid = static_cast<int32_t>(words[1]);
        ent->pgid = static_cast<int32_t>(words[2]);
        ent->jobid = static_cast<int32_t>(words[3]);
    }
    return 1;
}

int xdrInt32(XDR* xdrs, int32_t* value) {
    return xdr_int(xdrs, value);
}

void releaseArrays(jRusage* ru) {
    free(ru->pidInfo);
    ru->pidInfo = nullptr;
    ru->npids = 0;
    free(ru->pgid);
    ru->pgid = nullptr;
    ru->npgids = 0;
}

// Allocates count zeroed elements for a decode; true for count 0.
template <typename T>
bool allocFor(XDR* xdrs, int32_t count, T** array) {
    if (xdrs->x_op != XDR_DECODE || count == 0)
        return true;
    if (count < 0)
        return false;
    *array = static_cast<T*>(calloc(static_cast<size_t>(count), sizeof(T)));
    return *array != nullptr;
}

// A double sent as a float: out-of-range values keep their sign at the
// float's limit instead of becoming undefined.
float toWireFloat(double value) {
    if (std::isnan(value))
        return static_cast<float>(value);
    if (value > FLT_MAX)
        return FLT_MAX;
    if (value < -FLT_MAX)
        return -FLT_MAX;
    return static_cast<float>(value);
}

// Energy and the four counters behind a base record.  present* say whether
// the peer's version (and the header flag) carry them.
int energyAndCounters(XDR* xdrs, double* energy, double* counters, bool energyOnWire,
                      bool countersOnWire, const char* fname) {
    if (xdrs->x_op == XDR_DECODE) {
        *energy = 0;
        if (energyOnWire) {
            float f = 0;
            if (!xdr_float(xdrs, &f)) {
                nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", fname, "xdr_float", "tmp_fp_energy");
                return 0;
            }
            *energy = f;
        }
        for (int i = 0; i < 4; i++)
            counters[i] = 0;
    } else if (energyOnWire) {
        float f = toWireFloat(*energy);
        if (!xdr_float(xdrs, &f)) {
            nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", fname, "xdr_float", "tmp_fp_energy");
            return 0;
        }
    }
    if (!countersOnWire)
        return 1;
    for (int i = 0; i < 4; i++) {
        if (!xdr_double(xdrs, &counters[i])) {
            nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", fname, "xdr_double", "runRusage->hwCounters");
            return 0;
        }
    }
    return 1;
}

int clampSize(int64_t size) {
    return size > INT_MAX ? INT_MAX : static_cast<int>(size);
}

}  // namespace

int getClientXdrVersion_() {
    return gClientXdrVersion.load();
}

int setClientXdrVersion_(int version) {
    return gClientXdrVersion.exchange(version);
}

int xdr_rusage_time_low_half(XDR* xdrs, uint32_t* time, ZEBHeader* hdr) {
    static const char fname[] = "xdr_rusage_time_low_half";
    int word = static_cast<int>(*time);
    if (xdrs->x_op == XDR_DECODE) {
        if (traceTimes())
            nq_logmsg(LOG_DEBUG3, "%s: before decode, current timeval: %ld(%#lx), hdr version: %d",
                      fname, static_cast<long>(*time), static_cast<unsigned long>(*time),
                      hdrVersionOrNone(hdr));
        if (!timeWord(xdrs, &word, fname))
            return 0;
        *time = static_cast<uint32_t>(word);
        traceDecoded(fname, word, *time, hdr);
        return 1;
    }
    if (xdrs->x_op != XDR_ENCODE)
        return 1;
    if (traceTimes())
        nq_logmsg(LOG_DEBUG3, "%s: before encode, current timeval: %ld(%#lx), hdr version: %d",
                  fname, static_cast<long>(*time), static_cast<unsigned long>(*time),
                  hdrVersionOrNone(hdr));
    if (!timeWord(xdrs, &word, fname))
        return 0;
    if (traceTimes())
        nq_logmsg(LOG_DEBUG3,
                  "%s: encode as %d(%#x), current timeval: %ld(%#lx), hdr version: %d, clientXdr "
                  "version %d",
                  fname, word, static_cast<unsigned>(word), static_cast<long>(*time),
                  static_cast<unsigned long>(*time), hdrVersionOrNone(hdr), getClientXdrVersion_());
    return 1;
}

int xdr_rusage_time_high_half(XDR* xdrs, uint32_t* time, ZEBHeader* hdr) {
    static const char fname[] = "xdr_rusage_time_high_half";
    if (xdrs->x_op == XDR_DECODE) {
        if (xdrPeerVersion_(hdr) < 34)
            return 1;
        int word = 0;
        if (!timeWord(xdrs, &word, fname))
            return 0;
        // The low half holds the whole 32-bit time; the sign half is only shown.
        traceDecoded(fname, word, *time, hdr);
        return 1;
    }
    if (xdrs->x_op != XDR_ENCODE)
        return 1;
    if (hdr != nullptr && hdr->version < 34)
        return 1;
    if (!clientAllows(33))
        return 1;
    int word = *time == 0xFFFFFFFFu ? -1 : 0;
    if (!timeWord(xdrs, &word, fname))
        return 0;
    if (traceTimes())
        nq_logmsg(LOG_DEBUG3,
                  "%s: after encode, encode as %d(%#x), current timeval: %ld(%#lx), hdr "
                  "version:%d, clientXdrVersion version %d",
                  fname, word, static_cast<unsigned>(word), static_cast<long>(*time),
                  static_cast<unsigned long>(*time), hdrVersionOrNone(hdr), getClientXdrVersion_());
    return 1;
}

int xdr_jRusage_(XDR* xdrs, jRusage* ru, ZEBHeader* hdr) {
    if (xdrs->x_op == XDR_FREE) {
        releaseArrays(ru);
        return 1;
    }
    const bool decoding = xdrs->x_op == XDR_DECODE;
    if (decoding) {
        ru->pidInfo = nullptr;
        ru->pgid = nullptr;
    }
    bool ok = false;
    do {
        if (!xdr_int(xdrs, &ru->mem) || !xdr_int(xdrs, &ru->swap) ||
            !xdr_rusage_time_low_half(xdrs, &ru->utime, hdr) ||
            !xdr_rusage_time_low_half(xdrs, &ru->stime, hdr) || !xdr_int(xdrs, &ru->npids)) {
            break;
        }
        if (!xdrCountFits_(xdrs, ru->npids, kMinPidElem))
            break;
        if (!decoding && ru->npids > 0 && ru->pidInfo == nullptr)
            break;
        if (!allocFor(xdrs, ru->npids, &ru->pidInfo))
            break;
        int i = 0;
        for (; i < ru->npids; i++) {
            if (!xdr_arrayElement(xdrs, &ru->pidInfo[i], hdr, xdrCoder_<&xdrPidInfoEnt>, nullptr))
                break;
        }
        if (i < ru->npids)
            break;
        if (!xdr_int(xdrs, &ru->npgids) || !xdrCountFits_(xdrs, ru->npgids, kMinPgidElem))
            break;
        if (!decoding && ru->npgids > 0 && ru->pgid == nullptr)
            break;
        if (!allocFor(xdrs, ru->npgids, &ru->pgid))
            break;
        for (i = 0; i < ru->npgids; i++) {
            if (!xdr_arrayElement(xdrs, &ru->pgid[i], hdr, xdrCoder_<&xdrInt32>, nullptr))
                break;
        }
        if (i < ru->npgids)
            break;
        if (!xdr_rusage_time_high_half(xdrs, &ru->utime, hdr) ||
            !xdr_rusage_time_high_half(xdrs, &ru->stime, hdr)) {
            break;
        }
        ok = true;
    } while (false);
    if (!ok && decoding)
        releaseArrays(ru);
    return ok ? 1 : 0;
}

int xdr_jRusage2_(XDR* xdrs, jRusage2* ru, ZEBHeader* hdr) {
    if (xdrs->x_op == XDR_FREE)
        return xdr_jRusage_(xdrs, ru, hdr);
    if (!xdr_jRusage_(xdrs, ru, hdr))
        return 0;
    const int version = xdrPeerVersion_(hdr);
    const bool decoding = xdrs->x_op == XDR_DECODE;
    bool ok = true;
    if (hdr == nullptr || version >= 13)
        ok = xdr_int(xdrs, &ru->further) != 0;
    else if (decoding)
        ru->further = 0;
    if (ok) {
        bool energy = decoding ? version >= 28 : clientAllows(27);
        bool counters = decoding ? version >= 29 : clientAllows(28);
        ok = energyAndCounters(xdrs, &ru->energy, ru->hwCounters, energy, counters,
                               "xdr_jRusage2_") != 0;
    }
    if (!ok && decoding)
        releaseArrays(ru);
    return ok ? 1 : 0;
}

int xdr_jRusage3(XDR* xdrs, jRusage3* ru, ZEBHeader* hdr) {
    if (xdrs->x_op == XDR_FREE)
        return xdr_jRusage_(xdrs, ru, hdr);
    if (!xdr_jRusage_(xdrs, ru, hdr))
        return 0;
    const int version = xdrPeerVersion_(hdr);
    const bool decoding = xdrs->x_op == XDR_DECODE;
    // The flag tells the receiver that neither follows: a sender that sets
    // it must not write them either, or the receiver reads them as the next
    // record.
    const bool flagged = hdr != nullptr && (hdr->reserved1 & JRUSAGE_HDR_NO_ENERGY) != 0;
    bool energy = !flagged && (decoding ? version >= 28 : clientAllows(27));
    bool counters = !flagged && (decoding ? version >= 29 : clientAllows(28));
    if (!energyAndCounters(xdrs, &ru->energy, ru->hwCounters, energy, counters, "xdr_jRusage3")) {
        if (decoding)
            releaseArrays(ru);
        return 0;
    }
    return 1;
}

int xdr_jRusageExtension(XDR* xdrs, jRusageExtension* ext, ZEBHeader* hdr) {
    static const char fname[] = "xdr_jRusageExtension";
    if (xdrPeerVersion_(hdr) < 30 || xdrs->x_op == XDR_FREE)
        return 1;
    if (xdrs->x_op == XDR_DECODE)
        memset(ext, 0, sizeof *ext);
    if (!xdr_double(xdrs, &ext->power)) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", fname, "xdr_double", "runRusage->power");
        return 0;
    }
    if (xdrs->x_op == XDR_ENCODE)
        ext->nHwCounters = JRUSAGE_EXT_COUNTERS;
    if (!xdr_int(xdrs, &ext->nHwCounters)) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", fname, "xdr_int", "runRusage->nHwCounters");
        return 0;
    }
    if (ext->nHwCounters < 0 || ext->nHwCounters > JRUSAGE_EXT_COUNTERS) {
        nq_logmsg(LOG_ERR, "%s: bad counter count %d", fname, ext->nHwCounters);
        ext->nHwCounters = 0;
        return 0;
    }
    for (int i = 0; i < ext->nHwCounters; i++) {
        if (!xdr_double(xdrs, &ext->hwCounters[i])) {
            nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", fname, "xdr_double", "runRusage->hwCounters");
            return 0;
        }
    }
    return 1;
}

int jRusageXdrSize_(const jRusage* ru) {
    int64_t perPid = ru->pidInfo != nullptr ? 20 : 4;
    return clampSize(perPid * ru->npids + 8 * static_cast<int64_t>(ru->npgids) + 112);
}

int jRusage3XdrSize_(const jRusage3* ru) {
    int64_t perPid = ru->pidInfo != nullptr ? 20 : 4;
    return clampSize(perPid * ru->npids + 8 * static_cast<int64_t>(ru->npgids) + 84);
}

int jRusageExtXdrSize_(int flag) {
    return flag != 0 ? 72 : 0;
}

int jRusageFlagSize_(int flag) {
    return flag != 0 ? 16 : 0;
}

int xdr_rusageDoubles_(XDR* xdrs, double* values) {
    for (int i = 0; i < 19; i++) {
        if (!xdr_double(xdrs, &values[i]))
            return 0;
    }
    return 1;
}

int xdr_unnamedRec_(XDR* xdrs, unnamedRec* rec) {
    if (!xdr_int(xdrs, &rec->first))
        return 0;
    for (uint16_t& half : rec->halves) {
        int word = half;
        if (!xdr_int(xdrs, &word))
            return 0;
        half = static_cast<uint16_t>(static_cast<unsigned>(word) & 0xFFFFu);
    }
    if (!xdr_int(xdrs, &rec->second))
        return 0;
    int skipped = 0;
    if (!xdr_int(xdrs, &skipped))
        return 0;
    for (int32_t& w : rec->words) {
        if (!xdr_int(xdrs, &w))
            return 0;
    }
    return 1;
}
