// The slave configuration record and its transfer.  The record is sized
// before it is packed into an announcement, so that a record too large for
// the announcement buffer goes by TCP instead of being cut; a slave refuses
// counts that no sound master sends before it allocates anything, since
// every later reader indexes its tables up to those counts.
#include "base/roq/load/sroqconf.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/roq/conf/admins.h"
#include "base/roq/conf/clusterfile.h"
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/confsection.h"
#include "base/roq/conf/corelistener.h"
#include "base/roq/conf/hostfacts.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/hostsect.h"
#include "base/roq/conf/hoststate.h"
#include "base/roq/conf/keytable.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/resmapsect.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/sharedinstlist.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/load/corestate.h"
#include "base/roq/load/election.h"
#include "base/roq/load/masterann.h"
#include "base/roq/load/relay.h"
#include "base/roq/load/testhooks.h"
#include "base/roq/serve/tcpreply.h"
#include "msg/chan.h"
#include "msg/framing.h"
#include "msg/reqcode.h"
#include "msg/sock.h"
#include "msg/xdrguard.h"
#include "msg/xdrutil.h"
#include "util/logger.h"
#include "util/slist.h"
#include "util/strutil.h"

namespace {

int annBufSizeOverride = 0;

int finishStart(int numResBefore) {
    int readLoadFlag = 0;
    return theCoreListener().slaveOnlyPostConf(0, &readLoadFlag, numResBefore);
}

int masterAnnBufSize() {
    if (annBufSizeOverride > 0)
        return annBufSizeOverride;
    return udpBufferSize > 16384 ? udpBufferSize : 16384;
}

// Rounded down to a multiple of 4, as the estimate counts strings.
int down4(const char* s) {
    return s != nullptr ? static_cast<int>(strlen(s)) & ~3 : 0;
}

void freeStrings(char** list, int n) {
    if (list == nullptr)
        return;
    for (int i = 0; i < n; i++)
        free(list[i]);
    free(list);
}

// Releases what a decode allocated and zeroes the record's pointers.
void freeDecoded(minSRoqConfData* rec) {
    free(rec->adminIds);
    freeStrings(rec->adminNames, rec->nAdmins);
    free(rec->resources);
    free(rec->eroqArgs);
    free(rec->windows);
    free(rec->intervals);
    free(rec->busyThreshold);
    freeStrings(rec->instNames, rec->nInstances);
    freeStrings(rec->instValues, rec->nInstances);
    freeStrings(rec->instList, rec->nInstList);
    rec->adminIds = nullptr;
    rec->adminNames = nullptr;
    rec->resources = nullptr;
    rec->eroqArgs = nullptr;
    rec->windows = nullptr;
    rec->intervals = nullptr;
    rec->busyThreshold = nullptr;
    rec->instNames = nullptr;
    rec->instValues = nullptr;
    rec->instList = nullptr;
}

template <typename T>
bool allocArray(XDR* xdrs, T** p, int64_t n) {
    if (xdrs->x_op != XDR_DECODE)
        return true;
    *p = static_cast<T*>(calloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(T)));
    return *p != nullptr;
}

int64_t intervalCount(const int* dayCounts) {
    int64_t n = 0;
    for (int d = 0; d < 8; d++)
        n += dayCounts[d];
    return n;
}

bool str(XDR* xdrs, char** s) {
    return xdr_var_string(xdrs, s) != 0;
}

// The body of the coder for encode and decode, in three runs: what every
// host of the cluster is sent alike, what is the host's own, and what is
// alike again.  A pass of announcements encodes the two common runs once.
// A failed decode is cleaned up by the caller.
bool codeHead(XDR* xdrs, minSRoqConfData* rec) {
    const bool dec = xdrs->x_op == XDR_DECODE;
    // 1 - 3.
    if (!xdr_int(xdrs, &rec->eroqNeeded) || !xdr_int(xdrs, &rec->nAdmins))
        return false;
    if (!xdrCountFits_(xdrs, rec->nAdmins, 8))
        return false;
    if (dec && (!allocArray(xdrs, &rec->adminIds, rec->nAdmins) ||
                !allocArray(xdrs, &rec->adminNames, rec->nAdmins)))
        return false;
    for (int i = 0; i < rec->nAdmins; i++)
        if (!xdr_int(xdrs, &rec->adminIds[i]) || !str(xdrs, &rec->adminNames[i]))
            return false;
    // 4 - 12.
    if (!xdr_float(xdrs, &rec->exchIntvl) || !xdr_float(xdrs, &rec->sampleIntvl) ||
        !xdr_short(xdrs, &rec->hostInactivityLimit) ||
        !xdr_short(xdrs, &rec->masterInactivityLimit) || !xdr_short(xdrs, &rec->retryLimit) ||
        !xdr_short(xdrs, &rec->adjustDuration) || !xdr_int(xdrs, &rec->numRes) ||
        !xdr_int(xdrs, &rec->numIndx) || !xdr_int(xdrs, &rec->numUsrIndx))
        return false;
    // Counts that would leave the tables shorter than their readers expect.
    if (rec->numRes < NBUILTINDEX || rec->numIndx < NBUILTINDEX || rec->numIndx > rec->numRes ||
        rec->numUsrIndx < 0 || rec->numUsrIndx > rec->numIndx - NBUILTINDEX)
        return false;
    // 13.
    const int rows = rec->numRes - NBUILTINDEX;
    if (!xdrCountFits_(xdrs, rows, 20) || (dec && !allocArray(xdrs, &rec->resources, rows)))
        return false;
    for (int i = 0; i < rows; i++) {
        resourceDef& r = rec->resources[i];
        if (!xdrCharArray_(xdrs, r.name, sizeof r.name) || !xdr_int(xdrs, &r.valueType) ||
            !xdr_int(xdrs, &r.orderType) || !xdr_int(xdrs, &r.flags) || !xdr_int(xdrs, &r.interval))
            return false;
    }
    // 14, 15.
    return xdr_u_short(xdrs, &rec->checkSum) && str(xdrs, &rec->eroqArgs);
}

// 24.
bool codeInstances(XDR* xdrs, minSRoqConfData* rec) {
    if (xdrs->x_op == XDR_DECODE && (!allocArray(xdrs, &rec->instNames, rec->nInstances) ||
                                     !allocArray(xdrs, &rec->instValues, rec->nInstances)))
        return false;
    for (int i = 0; i < rec->nInstances; i++)
        if (!str(xdrs, &rec->instNames[i]) || !str(xdrs, &rec->instValues[i]))
            return false;
    return true;
}

void putWord(int32_t*& p, uint32_t w) {
    IXDR_PUT_U_INT32(p, w);
}

uint32_t floatBits(float f) {
    uint32_t w;
    memcpy(&w, &f, sizeof w);
    return w;
}

// Encodes items 16 to 23 (the run-window text, its check time and the words
// and floats of fixed count) straight into the stream's buffer, as their
// coders would write them: the master writes them for every host it
// announces to.  False, with nothing written, when a value is one the
// coders refuse or change (a missing text, a negative count, a check time
// past 32 bits) or the buffer has no room: the coders then run and fail or
// succeed exactly as always.
bool putHostWords(XDR* xdrs, const minSRoqConfData* rec) {
    if (rec->windows == nullptr || rec->windCheckTime > 2147483647 || rec->nInstances < 0 ||
        rec->numIndx < 0)
        return false;
    for (int d = 0; d < 8; d++)
        if (rec->dayCounts[d] < 0)
            return false;
    const size_t textLen = strlen(rec->windows);
    const int64_t nIntervals = intervalCount(rec->dayCounts);
    const int64_t textWords = static_cast<int64_t>((textLen + 3) / 4);
    const int64_t words = 1 + textWords + 1 + 3 + 8 + 2 * nIntervals + rec->numIndx;
    if (words * 4 > 0x7fffffff)
        return false;
    int32_t* p = XDR_INLINE(xdrs, static_cast<u_int>(words * 4));
    if (p == nullptr)
        return false;
    putWord(p, static_cast<uint32_t>(textLen));
    if (textWords > 0) {
        p[textWords - 1] = 0;  // the padding after the text
        memcpy(p, rec->windows, textLen);
        p += textWords;
    }
    putWord(p, static_cast<uint32_t>(static_cast<uint64_t>(rec->windCheckTime) & 0xffffffffu));
    putWord(p, static_cast<uint32_t>(rec->rexpri));
    putWord(p, static_cast<uint32_t>(rec->hostFlags));
    putWord(p, static_cast<uint32_t>(rec->nInstances));
    for (int d = 0; d < 8; d++)
        putWord(p, static_cast<uint32_t>(rec->dayCounts[d]));
    for (int64_t i = 0; i < 2 * nIntervals; i++)
        putWord(p, floatBits(rec->intervals[i]));
    for (int i = 0; i < rec->numIndx; i++)
        putWord(p, floatBits(rec->busyThreshold[i]));
    return true;
}

bool codeHostPart(XDR* xdrs, minSRoqConfData* rec) {
    const bool dec = xdrs->x_op == XDR_DECODE;
    if (xdrs->x_op == XDR_ENCODE && putHostWords(xdrs, rec))
        return codeInstances(xdrs, rec);
    // 16 - 21.
    if (!str(xdrs, &rec->windows) || !xdr_time_t(xdrs, &rec->windCheckTime) ||
        !xdr_int(xdrs, &rec->rexpri) || !xdr_int(xdrs, &rec->hostFlags) ||
        !xdr_int(xdrs, &rec->nInstances) || !xdrCountFits_(xdrs, rec->nInstances, 8))
        return false;
    for (int d = 0; d < 8; d++)
        if (!xdr_int(xdrs, &rec->dayCounts[d]) || rec->dayCounts[d] < 0)
            return false;
    // 22, 23.
    const int64_t nIntervals = intervalCount(rec->dayCounts);
    if (!xdrCountFits_(xdrs, nIntervals, 8) ||
        (dec && !allocArray(xdrs, &rec->intervals, 2 * nIntervals)))
        return false;
    for (int64_t i = 0; i < 2 * nIntervals; i++)
        if (!xdr_float(xdrs, &rec->intervals[i]))
            return false;
    if (!xdrCountFits_(xdrs, rec->numIndx, 4) ||
        (dec && !allocArray(xdrs, &rec->busyThreshold, rec->numIndx)))
        return false;
    for (int i = 0; i < rec->numIndx; i++)
        if (!xdr_float(xdrs, &rec->busyThreshold[i]))
            return false;
    return codeInstances(xdrs, rec);
}

bool codeTail(XDR* xdrs, minSRoqConfData* rec, ZEBHeader* hdr) {
    const bool dec = xdrs->x_op == XDR_DECODE;
    // 25.
    int nList = rec->nInstList;
    if (!xdr_int(xdrs, &nList) || !xdrCountFits_(xdrs, nList, 4))
        return false;
    if (dec) {
        if (!allocArray(xdrs, &rec->instList, nList))
            return false;
        rec->nInstList = nList;
    }
    for (int i = 0; i < nList; i++)
        if (!str(xdrs, &rec->instList[i]))
            return false;
    // 26.
    if (xdrPeerVersion_(hdr) >= SROQCONF_EROQ_VERSION)
        return xdr_int(xdrs, &rec->eroqRestarts) && xdr_int(xdrs, &rec->eroqDebug) &&
               xdr_int(xdrs, &rec->eroqBlockTime);
    if (dec) {
        rec->eroqRestarts = -1;
        rec->eroqDebug = 0;
        rec->eroqBlockTime = -1;
    }
    return true;
}

bool codeRecord(XDR* xdrs, minSRoqConfData* rec, ZEBHeader* hdr) {
    return codeHead(xdrs, rec) && codeHostPart(xdrs, rec) && codeTail(xdrs, rec, hdr);
}

}  // namespace

int xdr_minSRoqConfData(XDR* xdrs, minSRoqConfData* rec, ZEBHeader* hdr) {
    if (rec == nullptr)
        return 0;
    if (xdrs->x_op == XDR_FREE) {
        freeDecoded(rec);
        return 1;
    }
    if (xdrs->x_op == XDR_DECODE) {
        memset(rec, 0, sizeof *rec);
        if (!codeRecord(xdrs, rec, hdr)) {
            // Every array is sized by its count when it is allocated, so
            // the counts stand for what was allocated.
            freeDecoded(rec);
            memset(rec, 0, sizeof *rec);
            return 0;
        }
        return 1;
    }
    return codeRecord(xdrs, rec, hdr) ? 1 : 0;
}

namespace {

// The estimate in two shares: what every host's record holds alike, and
// the host's own.
int64_t sharedSizeEstimate(const minSRoqConfData* rec) {
    int64_t size = 144 + 4 * static_cast<int64_t>(rec->nAdmins);
    for (int i = 0; i < rec->nAdmins; i++)
        size += down4(rec->adminNames[i]) + 8;
    for (int i = 0; i + NBUILTINDEX < rec->numRes; i++)
        size += down4(rec->resources[i].name) + 40;
    size += down4(rec->eroqArgs);
    size += 4 * static_cast<int64_t>(rec->numIndx) + 52;
    for (int i = 0; i < rec->nInstList; i++)
        size += down4(rec->instList[i]) + 8;
    return size;
}

int64_t hostSizeEstimate(const minSRoqConfData* rec) {
    int64_t size = 16 * intervalCount(rec->dayCounts) + down4(rec->windows);
    for (int i = 0; i < rec->nInstances; i++)
        size += down4(rec->instNames[i]) + down4(rec->instValues[i]) + 16;
    return size;
}

int clampSize(int64_t size) {
    return size > 0x7fffffff ? 0x7fffffff : static_cast<int>(size);
}

}  // namespace

int minSRoqConfDataSize(const minSRoqConfData* rec) {
    return clampSize(sharedSizeEstimate(rec) + hostSizeEstimate(rec));
}

namespace {

char emptyText[1] = "";

int packHostFacts(minSRoqConfData* rec, hostNode* host);

}  // namespace

int packMinSRoqConfData(minSRoqConfData* rec, hostNode* host) {
    if (rec == nullptr || host == nullptr || myClusterPtr == nullptr)
        return -1;
    memset(rec, 0, sizeof *rec);
    clusterNode* c = myClusterPtr;
    rec->eroqNeeded = eroqNeeded;
    rec->nAdmins = c->nAdmins;
    rec->adminIds = c->adminIds;
    rec->adminNames = c->adminNames;
    rec->exchIntvl = exchIntvl;
    rec->sampleIntvl = sampleIntvl;
    rec->hostInactivityLimit = hostInactivityLimit;
    rec->masterInactivityLimit = masterInactivityLimit;
    rec->retryLimit = retryLimit;
    rec->adjustDuration = adjustDuration;
    rec->numRes = allInfo.nRes;
    rec->numIndx = allInfo.numIndx;
    rec->numUsrIndx = allInfo.numUsrIndx;
    rec->resources = allInfo.resTable + NBUILTINDEX;
    rec->checkSum = c->checkSum;
    rec->eroqArgs = c->eroqArgs != nullptr ? c->eroqArgs : emptyText;
    const sharedInstNames* list = packSharedResInst();
    rec->nInstList = list != nullptr ? list->count : 0;
    rec->instList = list != nullptr ? list->names : nullptr;
    rec->eroqRestarts = eroqRestarts;
    rec->eroqDebug = eroqDebug;
    rec->eroqBlockTime = eroqBlockTime;
    return packHostFacts(rec, host);
}

namespace {

// The host's own items of the record (16 - 24).  0 or -1.
int packHostFacts(minSRoqConfData* rec, hostNode* host) {
    static const char fname[] = "packMinSRoqConfData";
    const char* w = host->runWindow.windows;
    rec->windows = w != nullptr && strcmp(w, "-") != 0 ? host->runWindow.windows : emptyText;
    rec->windCheckTime = host->runWindow.nextChange;
    rec->rexpri = host->rexPriority;
    rec->hostFlags = static_cast<int>(host->hostFlags);
    std::vector<float> intervals;
    for (int d = 0; d < 8; d++)
        for (const dayWindow* i = host->runWindow.week[d]; i != nullptr; i = i->next) {
            rec->dayCounts[d]++;
            intervals.push_back(i->begin);
            intervals.push_back(i->end);
        }
    if (!intervals.empty()) {
        rec->intervals = static_cast<float*>(malloc(intervals.size() * sizeof(float)));
        if (rec->intervals == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
            return -1;
        }
        memcpy(rec->intervals, intervals.data(), intervals.size() * sizeof(float));
    }
    rec->busyThreshold = host->busyThreshold;
    rec->nInstances = 0;
    // The host's instance names and values, in a block the record owns.
    if (host->nInstances > 0 && host->instances != nullptr) {
        rec->instNames =
            static_cast<char**>(calloc(static_cast<size_t>(host->nInstances) * 2, sizeof(char*)));
        if (rec->instNames == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
            freePackedMinSRoqConf(rec);
            return -1;
        }
        rec->instValues = rec->instNames + host->nInstances;
        for (int i = 0; i < host->nInstances; i++) {
            const resourceInstance* inst = host->instances[i];
            if (inst == nullptr)
                continue;
            rec->instNames[rec->nInstances] = inst->resName;
            rec->instValues[rec->nInstances] =
                inst->value != nullptr ? inst->value : const_cast<char*>("-");
            rec->nInstances++;
        }
    }
    return 0;
}

}  // namespace

void freePackedMinSRoqConf(minSRoqConfData* rec) {
    if (rec == nullptr)
        return;
    free(rec->intervals);
    free(rec->instNames);  // instValues shares the block
    rec->intervals = nullptr;
    rec->instNames = nullptr;
    rec->instValues = nullptr;
}

namespace {

char** copyStrings(char** from, int n) {
    auto** to = static_cast<char**>(calloc(static_cast<size_t>(n > 0 ? n : 1), sizeof(char*)));
    if (to == nullptr)
        return nullptr;
    for (int i = 0; i < n; i++)
        if ((to[i] = strdup(from[i] != nullptr ? from[i] : "")) == nullptr) {
            freeStrings(to, i);
            return nullptr;
        }
    return to;
}

}  // namespace

int unpackMinSRoqConfData(minSRoqConfData* rec) {
    static const char fname[] = "unpackMinSRoqConfData";
    if (rec == nullptr || myClusterPtr == nullptr || myHostPtr == nullptr)
        return -1;
    hostNode* me = myHostPtr;
    clusterNode* c = myClusterPtr;
    // 1.
    setEroqSettings(rec->eroqDebug, rec->eroqBlockTime, rec->eroqRestarts);
    setEroqNeeded(rec->eroqNeeded);
    if (rec->nAdmins < 1) {
        // The (empty) count is taken, as the steps before the refusal are.
        clearClusterAdmins();
        return -1;
    }
    // 2. The daemon's administrator list; the cluster record takes it when
    // the start-up finishes.
    adminList admins = {};
    admins.nAdmins = rec->nAdmins;
    admins.adminIds = static_cast<int*>(calloc(static_cast<size_t>(rec->nAdmins), sizeof(int)));
    admins.adminGIds = static_cast<int*>(calloc(static_cast<size_t>(rec->nAdmins), sizeof(int)));
    admins.adminNames = copyStrings(rec->adminNames, rec->nAdmins);
    if (admins.adminIds == nullptr || admins.adminGIds == nullptr || admins.adminNames == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        if (admins.adminNames == nullptr)
            admins.nAdmins = 0;
        freeAdminList(&admins);
        return -1;
    }
    for (int i = 0; i < rec->nAdmins; i++) {
        admins.adminIds[i] = rec->adminIds[i];
        admins.adminGIds[i] = -1;
    }
    takeClusterAdmins(&admins);
    // 3.
    setMasterExchangeSettings(rec->exchIntvl, rec->sampleIntvl, rec->hostInactivityLimit,
                              rec->masterInactivityLimit, rec->retryLimit, rec->adjustDuration);
    // 4.
    if (takeMasterResTable(rec->resources, rec->numRes, rec->numIndx, rec->numUsrIndx) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "realloc");
        return -1;
    }
    takeMasterCheckSum(c, rec->checkSum);
    // 5.
    if (takeMasterEroqArgs(c, rec->eroqArgs) != 0 ||
        takeMasterRunWindow(me, rec->windows, static_cast<time_t>(rec->windCheckTime),
                            rec->dayCounts, rec->intervals) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return -1;
    }
    // 6.
    if (rec->numIndx > 0 && takeMasterBusyThresholds(me, rec->busyThreshold, rec->numIndx) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "malloc");
        return -1;
    }
    takeMasterHostFacts(me, rec->rexpri, static_cast<uint32_t>(rec->hostFlags));
    // 7.
    sList* queue = slistCreate();
    if (queue == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return -1;
    }
    bool ok = true;
    for (int i = 0; ok && i < rec->nInstances; i++) {
        const char* name = rec->instNames[i];
        const int k = findResTableNo(name);
        if (k < 0) {
            nq_logmsg(LOG_ERR,
                      "%s: Master ROQ sent a resource instance <%s> but there is no type "
                      "definition for the resource. The resource instance %s@[%s] will be "
                      "ignored.",
                      fname, name, rec->instValues[i], me->hostName);
            continue;
        }
        const bool dynamic = (allInfo.resTable[k].flags & RESF_DYNAMIC) != 0;
        ok = queueUpResMapEntry(queue, me->hostName, name,
                                dynamic ? nullptr : rec->instValues[i]) == 0;
    }
    while (auto* row = static_cast<confKey*>(slistPopBack(queue))) {
        int lineNum = 0;
        if (ok && checkAndAddResourceMapFromMaster(row, "master", &lineNum) < 0)
            ok = false;
        else if (!ok)
            freeKeyListValues(row);
        free(row);
    }
    slistDestroy(queue);
    if (!ok)
        return -1;
    // 8.
    if (setSlaveSharedResInstList(rec->nInstList, rec->instList) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "malloc");
        return -1;
    }
    return 0;
}

int prepareSRoqConfShared(sroqConfShared* shared, ZEBHeader* hdr) {
    shared->head.clear();
    shared->tail.clear();
    shared->sizeEstimate = 0;
    shared->ready = false;
    minSRoqConfData rec;
    if (myHostPtr == nullptr || packMinSRoqConfData(&rec, myHostPtr) != 0)
        return -1;
    shared->sizeEstimate = sharedSizeEstimate(&rec);
    // Every run is at most the whole record's size.
    std::vector<char> buf(
        static_cast<size_t>(clampSize(shared->sizeEstimate + hostSizeEstimate(&rec))));
    bool ok = true;
    for (std::vector<char>* run : {&shared->head, &shared->tail}) {
        XDR x;
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
        ok = ok && (run == &shared->head ? codeHead(&x, &rec) : codeTail(&x, &rec, hdr));
        if (ok)
            run->assign(buf.data(), buf.data() + xdr_getpos(&x));
        xdr_destroy(&x);
    }
    freePackedMinSRoqConf(&rec);
    shared->ready = ok;
    return ok ? 0 : -1;
}

namespace {

// The record for the host: whole, or the host's own run between the
// common runs of shared.  The same bytes either way.
bool codeRecordFor(XDR* xdrs, minSRoqConfData* rec, ZEBHeader* hdr, const sroqConfShared* shared) {
    if (shared == nullptr)
        return codeRecord(xdrs, rec, hdr);
    return xdr_putbytes(xdrs, const_cast<char*>(shared->head.data()),
                        static_cast<u_int>(shared->head.size())) &&
           codeHostPart(xdrs, rec) &&
           xdr_putbytes(xdrs, const_cast<char*>(shared->tail.data()),
                        static_cast<u_int>(shared->tail.size()));
}

// The record for the host; with shared, only what the host's own run and
// its size estimate read.
int packFor(minSRoqConfData* rec, hostNode* host, const sroqConfShared* shared) {
    if (shared == nullptr)
        return packMinSRoqConfData(rec, host);
    if (myClusterPtr == nullptr)
        return -1;
    memset(rec, 0, sizeof *rec);
    rec->numIndx = allInfo.numIndx;
    return packHostFacts(rec, host);
}

int64_t sizeEstimateFor(const minSRoqConfData* rec, const sroqConfShared* shared) {
    return shared == nullptr ? minSRoqConfDataSize(rec)
                             : clampSize(shared->sizeEstimate + hostSizeEstimate(rec));
}

int addSlaveConf(XDR* xdrs, hostNode* host, int mode, ZEBHeader* hdr,
                 const sroqConfShared* shared) {
    static const char fname[] = "addSRoqConfInXdr";
    // 1.
    if (host == nullptr || isMasterCandidateHost(host))
        return 1;
    // 2.
    masterAnnSROQConf conf = {(mode & 2) | (mode & 4), host->hostNo};
    // 3.
    if (host->infoValid == 0 && (mode & 1) && masterMe) {
        minSRoqConfData rec;
        if (packFor(&rec, host, shared) != 0) {
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_DEBUG, "Error when pack kMinSRoqConfData");
        } else {
            const u_int before = xdr_getpos(xdrs);
            const int bufSize = masterAnnBufSize();
            if (sizeEstimateFor(&rec, shared) + static_cast<int64_t>(before) < bufSize) {
                conf.flags |= 1;
                if (xdr_masterAnnSROQConf(xdrs, &conf, hdr) &&
                    codeRecordFor(xdrs, &rec, hdr, shared) &&
                    static_cast<int>(xdr_getpos(xdrs)) < bufSize) {
                    if (logClass & LC_COMM)
                        nq_logmsg(LOG_DEBUG,
                                  "%s: minSRoqConfData is packed in ROQ_MASTER_ANN, bufSize = %d",
                                  fname, bufSize);
                    freePackedMinSRoqConf(&rec);
                    return 1;
                }
                if (logClass & LC_TRACE)
                    nq_logmsg(LOG_DEBUG, "%s: %s() failed.", fname,
                              "xdr_masterAnnSROQConf/xdr_minSRoqConfData");
                xdr_setpos(xdrs, before);
                conf.flags &= ~1;
            }
            freePackedMinSRoqConf(&rec);
        }
    }
    // 4.
    if (!xdr_masterAnnSROQConf(xdrs, &conf, hdr)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_masterAnnSROQConf");
        return 0;
    }
    return 1;
}

}  // namespace

int addSRoqConfInXdr(XDR* xdrs, hostNode* host, int mode, ZEBHeader* hdr) {
    return addSlaveConf(xdrs, host, mode, hdr, nullptr);
}

int addSRoqConfInXdrShared(XDR* xdrs, hostNode* host, int mode, ZEBHeader* hdr,
                           const sroqConfShared* shared) {
    return addSlaveConf(xdrs, host, mode, hdr,
                        shared != nullptr && shared->ready ? shared : nullptr);
}

int applyMinSRoqConfData(minSRoqConfData* rec) {
    const int numResBefore = allInfo.nRes;
    if (unpackMinSRoqConfData(rec) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", "getMinSRoqConfUDP", "unpackMinSRoqConfData");
        return -1;
    }
    return finishStart(numResBefore) == 0 ? 0 : -1;
}

int getMinSRoqConfUDP(XDR* xdrs, ZEBHeader* hdr) {
    static const char fname[] = "getMinSRoqConfUDP";
    const int numResBefore = allInfo.nRes;
    minSRoqConfData rec;
    if (!xdr_minSRoqConfData(xdrs, &rec, hdr)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_minSRoqConfData");
        return -1;
    }
    const int rc = unpackMinSRoqConfData(&rec);
    runXdrFree_(xdrCoder_<xdr_minSRoqConfData>, &rec, hdr);
    if (rc != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "unpackMinSRoqConfData");
        return -1;
    }
    if (logClass & LC_COMM)
        nq_logmsg(LOG_DEBUG, "%s: minSRoqConfData unpacked, and length = %d", fname,
                  static_cast<int>(xdr_getpos(xdrs)));
    return finishStart(numResBefore) == 0 ? 0 : -1;
}

namespace {

// A record fetched over TCP, decoded: applied, freed, and the start-up
// finished with it.  0, or -1 when either fails.
int applyFetchedConf(const char* fname, minSRoqConfData* rec, ZEBHeader* hdr, int numResBefore) {
    const int rc = unpackMinSRoqConfData(rec);
    runXdrFree_(xdrCoder_<xdr_minSRoqConfData>, rec, hdr);
    if (rc != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "unpackMinSRoqConfData");
        return -1;
    }
    if (logClass & LC_COMM)
        nq_logmsg(LOG_DEBUG, "%s: minSRoqConfData unpacked OK", fname);
    return finishStart(numResBefore) == 0 ? 0 : -1;
}

}  // namespace

int getMinSRoqConfTCP(hostNode* master, int retries, int wait) {
    static const char fname[] = "getMinSRoqConfTCP";
    const int numResBefore = allInfo.nRes;
    const int maxTries = retries < 1 ? 2 : retries;
    const int waitMs = wait < 1 ? 500 : wait;
    minSRoqConfData rec;
    ZEBHeader replyHdr;
    for (int k = 1;; k++) {
        memset(&rec, 0, sizeof rec);
        initZEBHeader_(&replyHdr);
        const int rc = callMasterTcp(ROQ_SROQCONF_REQ, master, nullptr, nullptr, &rec,
                                     xdrCoder_<xdr_minSRoqConfData>, 0, 0, &replyHdr);
        if (rc < 0) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "callMasterTcp");
            return -1;
        }
        if (rc == 0)
            break;
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "Network Error %d", rc);
        if (k > maxTries) {
            if (announceTcpWaitTime < 0)
                nq_logmsg(LOG_ERR, "callMasterTcp error after %d retry[s]", maxTries);
            else
                nq_logmsg(LOG_INFO, "%s: callMasterTcp <%s> error after %d retry[s]", fname,
                          master != nullptr && master->hostName ? master->hostName : "unknown",
                          maxTries);
            return -1;
        }
        millisleep_(waitMs);
    }
    return applyFetchedConf(fname, &rec, &replyHdr, numResBefore);
}

namespace {

// The fetch from the loop: one at a time.  A reset for tests drops the
// outcome of one started before it.
struct confFetch {
    bool out = false;
    unsigned generation = 0;
};

confFetch& fetchState() {
    static confFetch f;
    return f;
}

// The host the request goes to, as callMasterTcp picks it: the known
// master, or the host given when none is known.  null after logging when
// there is no usable master.
hostNode* fetchTarget(hostNode* host) {
    static const char fname[] = "callMasterTcp";
    clusterNode* c = myClusterPtr;
    hostNode* master = c != nullptr && c->masterKnown ? c->masterPtr : nullptr;
    hostNode* target = master != nullptr ? master : host;
    if (target == nullptr) {
        nq_logmsg(LOG_ERR, "%s: No Master Information.", fname);
        return nullptr;
    }
    if (host != nullptr && master != nullptr && host != master) {
        nq_logmsg(LOG_ERR, "%s: Bad Master Information passed.", fname);
        return nullptr;
    }
    return target == myHostPtr ? nullptr : target;
}

// One answer: 0 the record applied and the start-up finished, -1 it could
// not be, 1 no usable record came (another try may bring one).
int takeFetched(const relayAnswer& a, int numResBefore) {
    static const char fname[] = "getMinSRoqConfTCP";
    if (!a.answered) {
        if (a.connected && a.error == ETIMEDOUT) {
            errno = ETIMEDOUT;
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "callMasterTcp", "rd_select_");
        }
        return 1;
    }
    // A record is applied only when the master answered with success.
    if (a.body.empty() || a.hdr.opCode != ROQE_NO_ERR)
        return 1;
    // An announcement that carried the record may have configured the
    // host while the fetch was out: the start-up is not finished twice.
    if (roqConfigured == 1) {
        if (logClass & LC_COMM)
            nq_logmsg(LOG_DEBUG, "%s: configured meanwhile; the record fetched is not applied",
                      fname);
        return -1;
    }
    minSRoqConfData rec;
    memset(&rec, 0, sizeof rec);
    ZEBHeader hdr = a.hdr;
    XDR rx;
    xdrmem_create(&rx, const_cast<char*>(a.body.data()), static_cast<u_int>(a.body.size()),
                  XDR_DECODE);
    const bool ok = xdrCoder_<xdr_minSRoqConfData>(&rx, &rec, &hdr, nullptr) != 0;
    xdr_destroy(&rx);
    if (!ok) {
        nq_logmsg(LOG_ERR, "%s: xdr fail", "callMasterTcp");
        runXdrFree_(xdrCoder_<xdr_minSRoqConfData>, &rec, &hdr);
        return 1;
    }
    return applyFetchedConf(fname, &rec, &hdr, numResBefore);
}

// Try k of the fetch from the host named.
void fetchTry(const std::string& name, int k, int numResBefore, unsigned generation,
              std::function<void(int rc)> done) {
    static const char fname[] = "getMinSRoqConfTCP";
    constexpr int kMaxTries = 2, kWaitMs = 500;
    auto over = [generation, &done](int rc) {
        confFetch& f = fetchState();
        if (f.generation != generation)
            return;
        f.out = false;
        done(rc);
    };
    clusterNode* c = myClusterPtr;
    hostNode* host = c != nullptr ? findServerNodeInCluster(c, name.c_str()) : nullptr;
    hostNode* target = fetchTarget(host);
    const int started =
        target == nullptr
            ? -1
            : relayStartHost("callMasterTcp", "", target, ROQ_SROQCONF_REQ, nullptr, nullptr,
                             relayDeadlineMs(),
                             [name, k, numResBefore, generation, done](const relayAnswer& a) {
                                 if (fetchState().generation != generation)
                                     return;
                                 const int rc = takeFetched(a, numResBefore);
                                 if (rc <= 0) {
                                     fetchState().out = false;
                                     done(rc);
                                     return;
                                 }
                                 if (logClass & LC_TRACE)
                                     nq_logmsg(LOG_DEBUG, "Network Error %d", a.connected ? 3 : 1);
                                 if (k > kMaxTries) {
                                     if (announceTcpWaitTime < 0)
                                         nq_logmsg(LOG_ERR, "callMasterTcp error after %d retry[s]",
                                                   kMaxTries);
                                     else
                                         nq_logmsg(LOG_INFO,
                                                   "%s: callMasterTcp <%s> error after %d retry[s]",
                                                   fname, name.c_str(), kMaxTries);
                                     fetchState().out = false;
                                     done(-1);
                                     return;
                                 }
                                 if (loopAfter(kWaitMs, [name, k, numResBefore, generation, done] {
                                         fetchTry(name, k + 1, numResBefore, generation, done);
                                     }) != 0) {
                                     fetchState().out = false;
                                     done(-1);
                                 }
                             });
    if (started != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "callMasterTcp");
        over(-1);
    }
}

}  // namespace

int fetchMinSRoqConf(hostNode* master, std::function<void(int rc)> done) {
    confFetch& f = fetchState();
    if (f.out)
        return 0;
    if (master == nullptr || master->hostName == nullptr) {
        done(-1);
        return 1;
    }
    f.out = true;
    fetchTry(master->hostName, 1, allInfo.nRes, f.generation, std::move(done));
    return 1;
}

bool minSRoqConfFetchOut() {
    return fetchState().out;
}

void resetMinSRoqConfFetch_() {
    fetchState().out = false;
    fetchState().generation++;
}

int sendMinSRoqConfTCP(int chan) {
    static const char fname[] = "sendMinSRoqConfTCP";
    // 1.
    clientNode* client = chan >= 0 && chan < CLIENT_MAP_SIZE ? clientMap[chan] : nullptr;
    if (client == nullptr || client->host == nullptr) {
        nq_logmsg(LOG_ERR, "%s: the fromHost is NULL", fname);
        return -1;
    }
    hostNode* host = client->host;
    // 2.
    markHostTcpReachable(host, true);
    // 3.
    minSRoqConfData rec;
    if (packMinSRoqConfData(&rec, host) != 0) {
        nq_logmsg(LOG_ERR, "%s: error when pack MinSRoqConfData", fname);
        return -1;
    }
    struct Packed {
        minSRoqConfData* r;
        ~Packed() { freePackedMinSRoqConf(r); }
    } packed{&rec};
    int size = minSRoqConfDataSize(&rec) + getHdrSize_();
    if (size < 16384)
        size = 16384;
    std::vector<char> buf;
    try {
        buf.resize(static_cast<size_t>(size));
    } catch (const std::bad_alloc&) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "malloc");
        return -1;
    }
    // 4.
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    hdr.opCode = ROQE_NO_ERR;
    const bool ok =
        xdr_encodeMsg_ZEB(&x, &rec, &hdr, xdrCoder_<xdr_minSRoqConfData>, 0, nullptr) != 0;
    const int len = static_cast<int>(xdr_getpos(&x));
    xdr_destroy(&x);
    if (!ok) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_encodeMsg_ZEB");
        return -1;
    }
    // Queued: the loop sends it within the reply deadline and never blocks
    // on the slave's socket.
    const bool written = tcpQueueReply(chan, buf.data(), len) == 0;
    if (!written) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "chanWrite_");
        return -1;
    }
    if (logClass & LC_COMM)
        nq_logmsg(LOG_DEBUG,
                  "%s: minSRoqConfData is packed and sent via Blocking TCP. bufSize = %d", fname,
                  size);
    return 0;
}

void setMasterAnnBufSize_(int size) {
    annBufSizeOverride = size;
}
