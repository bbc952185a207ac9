// Tests and benches only: serves the datagrams waiting on roqSock the way
// the daemon's loop does, through the batch receive and the turns, so that
// what a test proves of a request holds on the path the daemon runs.
#pragma once

#include <poll.h>

#include <chrono>
#include <cstdint>

#include "base/roq/core/loop.h"
#include "base/roq/core/udpdispatch.h"
#include "base/roq/place/placereq.h"
#include "base/roq/serve/reqctx.h"
#include "msg/chan.h"
#include "tests/support/testutil.h"

namespace testutil {

// True when roqSock reports something to read (a datagram or a refusal
// report) within waitMs (0: only what is there now).
inline bool roqSockReadable(int waitMs) {
    if (roqSock < 0)
        return false;
    struct pollfd p = {chanSock_(roqSock), POLLIN, 0};
    return poll(&p, 1, static_cast<int>(scaledMs(waitMs))) == 1;
}

// Waits at most waitMs for roqSock to be readable, then runs the loop's
// passes - whatever waits in the socket read into the turns, one serving
// of the turns - until nothing waits in the socket or the turns.  What a
// served datagram makes this daemon send to its own socket is served too,
// as the loop's next passes would, and a select parked between its slices
// is served to its answer.  False when nothing came in time.
inline bool serveUdpWaiting(int waitMs = 5000) {
    if (!roqSockReadable(waitMs))
        return false;
    // A daemon that keeps sending itself datagrams would keep this busy:
    // stop after a while, as a test must not hang, also while the test
    // holds the daemon's clock still.
    const Deadline end{std::chrono::milliseconds(10000)};
    bool readable = true;
    while ((readable || udpTurnsWaiting() || selectJobsParked() > 0) && !end.passed()) {
        // A parked select's slice, as the loop's side work runs it.
        serveSelectSlice();
        if (readable)
            udpReceiveWaiting();
        if (udpTurnsWaiting())
            udpServeTurns();
        readable = roqSockReadable(0);
    }
    return true;
}

}  // namespace testutil
