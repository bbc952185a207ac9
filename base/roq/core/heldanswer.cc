// Answers held for the writer of the shared files (heldanswer.h).
#include "base/roq/core/heldanswer.h"

#include <sys/socket.h>

#include <cstring>
#include <utility>
#include <vector>

#include "base/roq/serve/reply.h"
#include "base/roq/serve/reqctx.h"
#include "base/roq/serve/tcpconn.h"
#include "msg/addr.h"
#include "platform/clock.h"
#include "platform/sockset.h"
#include "util/filerewrite.h"
#include "util/loopwork.h"

namespace {

struct heldAnswerRec {
    uint64_t ticket;
    int chan;
    unsigned tcpTicket;
    sockaddr_storage local;  // the address a datagram came to
    heldFinish finish;
};

std::vector<heldAnswerRec>& heldAnswerList() {
    static std::vector<heldAnswerRec> all;
    return all;
}

// The loop's time one pass gives the answers whose edits have ended: a
// batch of a wave of joins ends with hundreds of answers (each a reply, an
// announcement and their lines), which would otherwise hold every other
// sender for tens of milliseconds.  The rest are given in the next passes,
// which then do not wait.
constexpr int64_t kHeldSliceUs = 2000;
int64_t heldSliceUs = kHeldSliceUs;
// Answers of ended batches may be left for the next pass.
bool heldLeft = false;

void finishHeldAnswer(heldAnswerRec& h, bool written) {
    const bool answerable = h.chan < 0 || tcpAwaitsAnswer(h.chan, h.tcpTicket);
    const sockaddr_storage served = udpReqLocalAddr;
    if (h.chan < 0)
        setUdpReqLocalAddr(h.local);
    h.finish(written, answerable);
    if (h.chan < 0)
        setUdpReqLocalAddr(served);
    else if (answerable)
        tcpAnswered(h.chan);
}

}  // namespace

void holdAnswerForEdits(uint64_t ticket, int chan, heldFinish finish) {
    if (ticket == 0) {
        finish(true, true);
        return;
    }
    heldAnswerRec h{ticket, chan, 0, udpReqLocalAddr, std::move(finish)};
    if (chan >= 0)
        h.tcpTicket = tcpAnswerLater(chan);
    heldAnswerList().push_back(std::move(h));
    loopSideWorkAdded();
}

int heldAnswersWaitMs(sockSet* readSet) {
    if (heldAnswerList().empty())
        return -1;
    if (heldLeft)
        return 0;
    const int fd = fileWriterNoticeFd();
    if (fd >= 0)
        sockSetAdd(readSet, fd);
    // The notice wakes the wait; the bound is for a notice missed.
    return 100;
}

namespace {

// Gives the answers whose jobs have ended, in the order held: a later
// request's answer never overtakes an earlier one's of the same batch.
// The others wait.  bounded: for about heldSliceUs (at least one), the
// rest left for the next pass (heldLeft).
void giveEndedAnswers(bool bounded) {
    const int64_t until = pfMonoUs() + heldSliceUs;
    std::vector<heldAnswerRec> waiting;
    std::vector<heldAnswerRec> all;
    all.swap(heldAnswerList());
    bool gave = false;
    for (heldAnswerRec& h : all) {
        if (bounded && (heldLeft || (gave && pfMonoUs() >= until))) {
            heldLeft = true;
            waiting.push_back(std::move(h));
            continue;
        }
        const int r = fileWriterTake(h.ticket);
        if (r < 0) {
            waiting.push_back(std::move(h));
            continue;
        }
        finishHeldAnswer(h, r == 1);
        gave = true;
    }
    // A finish may have held a new answer meanwhile.
    for (heldAnswerRec& h : heldAnswerList())
        waiting.push_back(std::move(h));
    heldAnswerList().swap(waiting);
}

}  // namespace

void serveHeldAnswers() {
    // Only a batch that has ended since (or answers a pass left) can have
    // answers to give: a pass of the loop while many wait walks none of
    // them.
    if (heldAnswerList().empty())
        return;
    const bool ended = fileWriterNoticeFd() < 0 || fileWriterDrainNotice();
    if (!ended && !heldLeft)
        return;
    heldLeft = false;
    giveEndedAnswers(true);
}

void serveAllHeldAnswers() {
    // Once the writer has ended every job queued, each answer held has its
    // outcome, whatever the notice says; one that a finish held meanwhile
    // is given by the next pass.
    heldLeft = false;
    while (!heldAnswerList().empty()) {
        fileWriterFlush();
        fileWriterDrainNotice();
        giveEndedAnswers(false);
    }
}

int heldAnswersCount() {
    return static_cast<int>(heldAnswerList().size());
}

void setHeldAnswersSliceUs_(int64_t us) {
    heldSliceUs = us < 0 ? kHeldSliceUs : us;
}

sockaddr_storage heldPeer(const struct sockaddr* from) {
    return sockAddrCopy_(from);
}

void answerCodeWhenWritten(uint64_t ticket, const struct sockaddr* from, const ZEBHeader* reqHdr,
                           int chan, int code, int okCode, int failed) {
    const sockaddr_storage peer = heldPeer(from);
    const ZEBHeader hdr = *reqHdr;
    holdAnswerForEdits(ticket, chan, [=](bool written, bool answerable) {
        if (!answerable)
            return;
        ZEBHeader h = hdr;
        errorBack(reinterpret_cast<const struct sockaddr*>(&peer), &h,
                  written || code != okCode ? code : failed, chan);
    });
}
