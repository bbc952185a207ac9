// The select loop and the collection of ended children.
//
// The emulated signals (the stop request) are served only inside the wait:
// their handlers run in the waiting thread, so nothing of a pass runs
// between a handler and the check of stopRequested after the wait.  While
// the mandatory directory is unusable the one-second pause is the same wait
// with no channels, so a stop request still ends the daemon at once.
//
// A pass reads the monotonic clock once, as its wait returns: what the
// pass serves, and the next pass's wait, are timed from that reading.  The
// wait itself counts its time-out from it too, so the deadlines it serves
// (the periodic timer, held clients, connections) end it when due; a
// deadline that passes while a pass works is seen at most a pass late.
#include "base/roq/core/loop.h"

#include <sys/wait.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/roq/core/clientpend.h"
#include "base/roq/core/confreq.h"
#include "base/roq/core/control.h"
#include "base/roq/core/heldanswer.h"
#include "base/roq/core/kservice.h"
#include "base/roq/core/mandir.h"
#include "base/roq/core/passwdreq.h"
#include "base/roq/core/perf.h"
#include "base/roq/core/periodic.h"
#include "base/roq/core/service.h"
#include "base/roq/core/shutdown.h"
#include "base/roq/core/sock.h"
#include "base/roq/core/startup.h"
#include "base/roq/core/tcpdispatch.h"
#include "base/roq/core/timer.h"
#include "base/roq/core/udpdispatch.h"
#include "base/roq/load/childexit.h"
#include "base/roq/load/election.h"
#include "base/roq/load/masterann.h"
#include "base/roq/load/relay.h"
#include "base/roq/load/tcponce.h"
#include "base/roq/place/newparser.h"
#include "base/roq/place/placereq.h"
#include "base/roq/serve/permcheck.h"
#include "base/roq/serve/reqctx.h"
#include "msg/chan.h"
#include "msg/signals.h"
#include "nt/proc.h"
#include "platform/clock.h"
#include "platform/sockset.h"
#include "util/filerewrite.h"
#include "util/logger.h"
#include "util/loopwork.h"
#include "util/profiler.h"

namespace {
const char kMain[] = "main";

void serveStopRequest() {
    if (stopRequested.load()) {
        nq_logmsg(LOG_NOTICE, "Service received STOP control");
        shutdownRoq();
    }
}

// The pause of an unavailable host: one second of waiting for signals only.
//
// This function and the other cold ones below hold what a pass seldom
// does: the compiler keeps them, and the branches that call them, apart
// from the code each pass runs, which then spans fewer pages (a kernel
// that empties the TLB at every system call has each of those missed
// again after every wait).
[[gnu::cold]] void unavailablePause() {
    static sockSet none;
    sockSetZero(&none);
    struct timeval second = {1, 0};
    (void)selectWithSignals_(0, &none, nullptr, nullptr, &second);
    serveStopRequest();
}

// Whether the ready sets hold nothing but the daemon's datagram sockets:
// then no connection, and no accept, has anything to do.
bool onlyOwnSockets(const chanReadySets& ready) {
    if (ready.wset.count != 0 || ready.eset.count != 0)
        return false;
    for (uint32_t i = 0; i < ready.rset.count && i < SOCK_SET_SIZE; i++) {
        const int chan = ready.rset.handles[i];
        if (chan != roqSock && chan != roqPeerSock)
            return false;
    }
    return true;
}

// Whether the daemons' messages held through the first candidate's pause
// wait to be served.
bool heldAfterTakeOver = false;

// The first candidate's pause is over: it takes over as master, and its
// periodic work begins a sample interval later, as after a start that slept
// through the pause.
[[gnu::cold]] void takeOver() {
    initNewMaster(masterRoleTaken::atStart);
    timerInit();
    heldAfterTakeOver = true;
}

void takeOverWhenDue(int64_t nowMs) {
    if (startupTakeOverDue(nowMs))
        takeOver();
}

// The daemons' messages held through the pause are served once the daemon
// took over (and serves at all), as they would have been found waiting
// then.
[[gnu::cold]] void serveHeld() {
    heldAfterTakeOver = false;
    udpServeHeldForTakeOver();
    tcpServeHeldForTakeOver();
}

void serveHeldAfterTakeOver() {
    if (heldAfterTakeOver)
        serveHeld();
}

// The wait's time-out while the pause is on: its end (no periodic work
// runs before the take-over).
[[gnu::cold]] void pauseRemaining(int64_t nowMs, struct timeval* left) {
    const int64_t ms = startupPauseEndMs() > nowMs ? startupPauseEndMs() - nowMs : 0;
    left->tv_sec = static_cast<time_t>(ms / 1000);
    left->tv_usec = static_cast<suseconds_t>((ms % 1000) * 1000);
}

// The performance report, when its interval has passed.
[[gnu::cold]] void reportPerf(int64_t nowSec, int64_t* lastPerfReport) {
    printPerf();
    *lastPerfReport = nowSec;
}

// The mandatory directory's test, every 5 s: an unwritable directory makes
// the host unavailable, and ends the daemon once it stays so too long.
[[gnu::cold]] void testDirectory(int64_t nowSec, int64_t* lastDirTest, int64_t* unavailableSince) {
    *lastDirTest = nowSec;
    if (!testMandatoryDir()) {
        enterUnavailableMode();
        if (*unavailableSince < 0)
            *unavailableSince = nowSec;
        if (nowSec - *unavailableSince > mandatoryDirTimeout) {
            nq_logmsg(LOG_CRIT,
                      "%s: directory specified by ZEB_MANDATORY_DIR (%s) access error, "
                      "exiting.",
                      kMain, mandatoryDir);
            shutdownRoq();
        }
    } else {
        enterAvailableMode();
        *unavailableSince = -1;
    }
}

[[gnu::cold]] void logBeforeSelect(const struct timeval& timeout) {
    nq_logmsg(LOG_ERR, "%s: Before select: timeout.tv_sec=%d timeout.tv_usec=%d", kMain,
              static_cast<int>(timeout.tv_sec), static_cast<int>(timeout.tv_usec));
}

[[gnu::cold]] void logAfterSelect(int nReady) {
    nq_logmsg(LOG_ERR, "%s: Afterselect: nfiles=%d", kMain, nReady);
    nq_logmsg(LOG_ERR, "main: periodicTimer.tv_sec=%d periodicTimer.tv_usec=%d ",
              static_cast<int>(periodicTimer.tv_sec), static_cast<int>(periodicTimer.tv_usec));
}

[[gnu::cold]] void logSelectFailed() {
    nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", kMain, "chanSelect_");
}

// The periodic work, once a sample interval.
[[gnu::cold]] void runPeriodic(int* readLoadFlag) {
    if (debugLevel > 2)
        nq_logmsg(LOG_ERR, "main: Invoking periodic()");
    perfStart(PERF_CODE_PERIODIC);
    periodic(readLoadFlag);
    perfEnd(PERF_CODE_PERIODIC);
}

// A kernel service's end is noted for its restart.
void markServiceEnd(pid_t pid, int status) {
    if (kserviceEnabled()) {
        markkserviceExited(&druRec, pid, status);
        if (masterMe)
            markkserviceExited(&kaxdRec, pid, status);
    }
}
}  // namespace

void childExitCallback() {
    collectEndedChildren(markServiceEnd);
}

namespace {
// The side work's soonest deadline, and the side work itself, while some
// is under way.  Cold: most passes have none, and keep off this code.
[[gnu::cold]] int sideWorkSoonest(sockSet* readSet, int64_t nowMs) {
    // A connection this daemon wrote one message on to a daemon of this
    // host stays open until that daemon has served it: the wait tells of
    // its close, or ends when it is held long enough.  The checks of a
    // reconfiguration and of a parameter update and the password worker's
    // checks run beside the loop, looked at often.
    int soonest = sentConnectionsWatch(readSet, nowMs);
    for (const int ms :
         {reconfigCheckWaitMs(), paramUpdateWaitMs(), passwdAnswerWaitMs(), relayWaitMs(),
          heldClientWaitMs(nowMs), heldAnswersWaitMs(readSet), selectJobsWaitMs()}) {
        if (ms >= 0 && (soonest < 0 || ms < soonest))
            soonest = ms;
    }
    // None under way: not looked at again until some is taken on.
    loopSideWork = soonest >= 0;
    return soonest;
}

[[gnu::cold]] void serveSideWorkNow(int64_t nowMs) {
    serveReconfigCheck();
    serveParamUpdate();
    servePasswdAnswers();
    serveRelays();
    serveHeldAnswers();
    expireHeldClients(nowMs);
    sentConnectionsServe(nowMs);
}
}  // namespace

// One slice of one parked select a pass, once the pass has served what its
// wait found: a request that comes during the slice is found by the next
// wait and served before the next slice, so it waits at most the one in
// progress.  Parked selects are side work: while none is, this is a test.
void serveSelectSlice() {
    serveSelectSliceWith(
        [](const sockaddr_storage& local, selectJob& job, const selectSlice& slice) {
            const sockaddr_storage served = udpReqLocalAddr;
            setUdpReqLocalAddr(local);
            const bool answered = job.resume(slice);
            setUdpReqLocalAddr(served);
            return answered;
        });
}

namespace {
inline void serveSliceOfSelect() {
    if (loopSideWork)
        serveSelectSlice();
}
}  // namespace

int sideWorkWaitMs(sockSet* readSet, int64_t nowMs) {
    return loopSideWork ? sideWorkSoonest(readSet, nowMs) : -1;
}

void serveSideWork(int64_t nowMs) {
    if (loopSideWork)
        serveSideWorkNow(nowMs);
}

void roqLoop(int* readLoadFlag) {
    static chanSelectSets selectSets;
    static chanReadySets readySets;
    sockSetZero(&readySets.rset);
    sockSetZero(&readySets.wset);
    sockSetZero(&readySets.eset);
    // The pass's reading of the monotonic clock.
    int64_t nowUs = pfMonoUs();
    int64_t nowMs = nowUs / 1000;
    int64_t lastPerfReport = nowMs / 1000;
    int64_t lastDirTest = nowMs / 1000;
    int64_t unavailableSince = -1;
    // The sweep looks at accepted connections only, and only an accept
    // makes one: while its last look found none open and no connection has
    // come since, it has nothing to look at.  Any other TCP event of a
    // pass, and a periodic pass, has it look again all the same.
    bool sweepDue = true;
    // From here a stop is served by the wait.
    ntSetStopWhileStarting(nullptr);
    // From here the loop never syncs a file: its edits go to the writer.
    markLoopThread_();
    setAnnReceiveTurns({udpTurnsWaiting, udpSenderWaiting});

    for (;;) {
        // 2. The performance report.
        const int64_t nowSec = nowMs / 1000;
        if (perfLogInterval > 0 && nowSec - lastPerfReport > perfLogInterval)
            reportPerf(nowSec, &lastPerfReport);

        // 3, 4. The mandatory directory.
        if (mandatoryDir != nullptr && nowSec - lastDirTest > 5)
            testDirectory(nowSec, &lastDirTest, &unavailableSince);
        if (mandatoryDirUnavailable) {
            unavailablePause();
            nowUs = pfMonoUs();
            nowMs = nowUs / 1000;
            // The take-over keeps its time, as it did when the start slept
            // through the pause.
            takeOverWhenDue(nowMs);
            continue;
        }

        // 6. Released select graphs are collected.
        if (newParser)
            gcParserNodes();

        // 7. The kernel services.
        if (kserviceEnabled()) {
            logkservice_exited(&druRec);
            logkservice_exited(&kaxdRec);
            monitorks();
            logkservice_exited(&druRec);
            logkservice_exited(&kaxdRec);
        }

        // 5, 8, 9. The wait.
        sockSetZero(&selectSets.rset);
        struct timeval timeout;
        if (startupPauseOn())
            pauseRemaining(nowMs, &timeout);
        else
            timerRemaining(nowMs, &timeout);
        // Deadlines of the accepted connections are kept at a second.
        if (sweepDue) {
            sweepDue = tcpSweep(nowMs);
            if (sweepDue && timeout.tv_sec >= 1) {
                timeout.tv_sec = 1;
                timeout.tv_usec = 0;
            }
        }
        const int sideMs = sideWorkWaitMs(&selectSets.rset, nowMs);
        if (sideMs >= 0 &&
            static_cast<int64_t>(timeout.tv_sec) * 1000000 + timeout.tv_usec > sideMs * 1000LL) {
            timeout.tv_sec = sideMs / 1000;
            timeout.tv_usec = (sideMs % 1000) * 1000;
        }
        if (tcpCarried() || udpTurnsWaiting()) {
            timeout.tv_sec = 0;
            timeout.tv_usec = 0;
        }
        if (debugLevel > 2)
            logBeforeSelect(timeout);
        // The routing socket is watched by the wait: no datagram needs to
        // ask it whether this host's addresses changed.
        const int addrWatch = localAddrsWatchFd();
        if (addrWatch >= 0)
            sockSetAdd(&selectSets.rset, addrWatch);
        perfStart(PERF_CODE_POLL);
        // A frozen test clock says nothing of the kernel's: the wait then
        // counts from its own reading.
        if (pfClockIsReal())
            pfSelectCountFrom(nowUs);
        int nReady = chanSelectDefault_(&selectSets, &readySets, &timeout);
        nowUs = pfMonoUs();
        nowMs = nowUs / 1000;
        perfEnd(PERF_CODE_POLL);
        if (addrWatch >= 0 && nReady >= 0)
            localAddrsWatched(sockSetHas(&selectSets.rset, addrWatch) != 0);
        if (nReady < 0 && errno != EINTR)
            logSelectFailed();

        // 10.
        serveStopRequest();
        takeOverWhenDue(nowMs);
        serveHeldAfterTakeOver();
        serveSideWork(nowMs);

        // 11, 12. The periodic work.
        if (debugLevel > 2)
            logAfterSelect(nReady);
        if (!startupPauseOn() && timerDue(nowMs)) {
            runPeriodic(readLoadFlag);
            sweepDue = true;
        }

        // 13 - 16. The channels.
        if (nReady <= 0) {
            if (!tcpCarried() && !udpTurnsWaiting()) {
                serveSliceOfSelect();
                continue;
            }
            // Only the messages a pass left wait: nothing is ready.
            sockSetZero(&readySets.rset);
            sockSetZero(&readySets.wset);
            sockSetZero(&readySets.eset);
        }
        // Every datagram waiting is read into its sender's queue; the
        // senders are then served in turn for a share of the pass.
        if (roqSock >= 0 && sockSetHas(&readySets.rset, roqSock))
            udpReceiveWaiting();
        if (udpTurnsWaiting())
            TIMEIT(1, udpServeTurns(), "main:processUdpMsgs:(1)msgs");
        if (roqPeerSock >= 0 && sockSetHas(&readySets.rset, roqPeerSock))
            servePeerSock();
        if (roqTcpSock >= 0 && sockSetHas(&readySets.rset, roqTcpSock)) {
            perfStart(PERF_CODE_ACCEPT);
            doAcceptConn(&readySets);
            perfEnd(PERF_CODE_ACCEPT);
        }
        // A pass that only served datagrams leaves the connections alone:
        // none of them was ready and none waits for its turn.
        if (tcpCarried() || !onlyOwnSockets(readySets)) {
            sweepDue = true;
            perfStart(PERF_CODE_CLUSTERIO);
            clusterIO(&readySets);
            perfEnd(PERF_CODE_CLUSTERIO);
        }
        serveSliceOfSelect();
    }
}
