#include "base/roq/serve/tcpconn.h"

#include "base/roq/conf/corelistener.h"
#include "base/roq/serve/tcpreply.h"
#include "msg/chan.h"

namespace {

// The ticket of the connection whose answer comes later, by channel; 0
// when none waits.
unsigned answerTicket[CLIENT_MAP_SIZE];

bool clientChannel(int chan) {
    return chan >= 0 && chan < CLIENT_MAP_SIZE;
}

}  // namespace

int closeChannel(int chan) {
    chanClose_(chan);
    tcpReplyForget(chan);
    tcpAnswerForget(chan);
    theCoreListener().channelClosed(chan);
    return 0;
}

void tcpCloseWhenSent(int chan) {
    if (!tcpMarkCloseWhenSent(chan))
        closeChannel(chan);
}

unsigned tcpAnswerLater(int chan) {
    // Tickets tell a later connection on the same channel from the one
    // that asked.
    static unsigned lastTicket = 0;
    if (!clientChannel(chan))
        return 0;
    if (answerTicket[chan] == 0) {
        if (++lastTicket == 0)
            ++lastTicket;
        answerTicket[chan] = lastTicket;
    }
    return answerTicket[chan];
}

bool tcpAwaitsAnswer(int chan, unsigned ticket) {
    return ticket != 0 && clientChannel(chan) && answerTicket[chan] == ticket;
}

void tcpAnswered(int chan) {
    if (!tcpAnswersLater(chan))
        return;
    answerTicket[chan] = 0;
    tcpCloseWhenSent(chan);
}

bool tcpAnswersLater(int chan) {
    return clientChannel(chan) && answerTicket[chan] != 0;
}

void tcpAnswerForget(int chan) {
    if (clientChannel(chan))
        answerTicket[chan] = 0;
}

void resetTcpAnswers_() {
    for (unsigned& ticket : answerTicket)
        ticket = 0;
}
