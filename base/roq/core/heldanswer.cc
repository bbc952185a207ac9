// Answers held for the writer of the shared files (heldanswer.h).
#include "base/roq/core/heldanswer.h"

#include <sys/socket.h>

#include <utility>
#include <vector>

#include "base/roq/serve/reqctx.h"
#include "base/roq/serve/tcpconn.h"
#include "platform/sockset.h"
#include "util/filerewrite.h"
#include "util/loopwork.h"

namespace {

struct heldAnswer {
    uint64_t ticket;
    int chan;
    unsigned tcpTicket;
    sockaddr_storage local;  // the address a datagram came to
    heldFinish finish;
};

std::vector<heldAnswer>& held() {
    static std::vector<heldAnswer> all;
    return all;
}

void finishOne(heldAnswer& h, bool written) {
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
    heldAnswer h{ticket, chan, 0, udpReqLocalAddr, std::move(finish)};
    if (chan >= 0)
        h.tcpTicket = tcpAnswerLater(chan);
    held().push_back(std::move(h));
    loopSideWorkAdded();
}

int heldAnswersWaitMs(sockSet* readSet) {
    if (held().empty())
        return -1;
    const int fd = fileWriterNoticeFd();
    if (fd >= 0)
        sockSetAdd(readSet, fd);
    // The notice wakes the wait; the bound is for a notice missed.
    return 100;
}

void serveHeldAnswers() {
    if (held().empty())
        return;
    fileWriterDrainNotice();
    // In the order held: a later request's answer never overtakes an
    // earlier one's of the same batch.
    std::vector<heldAnswer> waiting;
    std::vector<heldAnswer> all;
    all.swap(held());
    for (heldAnswer& h : all) {
        const int r = fileWriterTake(h.ticket);
        if (r < 0) {
            waiting.push_back(std::move(h));
            continue;
        }
        finishOne(h, r == 1);
    }
    // A finish may have held a new answer meanwhile.
    for (heldAnswer& h : held())
        waiting.push_back(std::move(h));
    held().swap(waiting);
}

int heldAnswersCount() {
    return static_cast<int>(held().size());
}
