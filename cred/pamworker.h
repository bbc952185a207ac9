// The password worker: every logon check that PAM makes for someone else
// (the daemon's password requests, the password service's set) runs on
// one thread of its own, never on a thread that serves others.
//
// Each sender has a queue of its own, and the worker serves the senders in
// turn, one check each, root's before everyone's; root also has room of
// its own, so that others' checks never fill the worker before root's.
// PAM's delay after a failed check is a timer, not a held worker: the
// answer to that check waits out the delay, and so does the sender's next
// check, while the worker serves the other senders.  Beyond a sender's
// queue, the others' room, or a sender's few checks a second, a check is
// refused at once and the caller answers "busy".
#pragma once

#include <functional>
#include <string>

enum {
    kPamQueueMax = 8,        // checks waiting, all senders but root together
    kPamQueuePerSender = 2,  // checks one sender (but root) may have waiting
    kPamRootQueueMax = 8,    // root's own room
    kPamChecksPerSenderPerSecond = 3
};

// The check: runs on the worker and returns its result, setting *delayMs
// to the delay to keep after a failure (0 for none).
using pamCheckFn = std::function<int(unsigned* delayMs)>;
// The answer: runs on the worker with the check's result once its delay,
// if any, has passed.
using pamDoneFn = std::function<void(int result)>;

// Queues a check.  sender names the queue and the share (its host's
// address, or its account); root's checks (byRoot) go first and count
// against no share.  false, and nothing queued, when the check is refused.
bool pamWorkerQueue(const std::string& sender, bool byRoot, pamCheckFn check, pamDoneFn done);
