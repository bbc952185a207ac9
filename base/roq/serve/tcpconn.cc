#include "base/roq/serve/tcpconn.h"

#include "base/roq/conf/corelistener.h"
#include "base/roq/serve/tcpreply.h"
#include "msg/chan.h"

int closeChannel(int chan) {
    chanClose_(chan);
    tcpReplyForget(chan);
    theCoreListener().channelClosed(chan);
    return 0;
}

void tcpCloseWhenSent(int chan) {
    if (!tcpMarkCloseWhenSent(chan))
        closeChannel(chan);
}
