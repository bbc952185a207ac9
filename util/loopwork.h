// Whether the main loop has work beside its channels: relayed requests out,
// the reconfiguration check running, password checks out, clients held for
// remote clusters, connections held after a message.  Each is served
// around the loop's wait; while none is under way the loop looks at none
// of them.  Whoever takes on such work says so (loopSideWorkAdded), on the
// main thread, before the loop's next wait; only the loop clears the flag,
// once every one of them has said it has nothing.
#pragma once

inline bool loopSideWork = true;

inline void loopSideWorkAdded() {
    loopSideWork = true;
}
