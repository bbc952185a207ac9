// The password worker: every logon check that PAM makes for someone else
// (the daemon's password requests, the password service's set) runs on
// one thread of its own, never on a thread that serves others, since a
// check may take PAM's failure delay.  The queue is bounded and each
// sender but root gets a few checks a second; beyond either a check is
// refused at once and the caller answers "busy".
#pragma once

#include <functional>
#include <string>

enum { kPamQueueMax = 8, kPamChecksPerSenderPerSecond = 3 };

// Queues work for the worker.  sender names whose share the check counts
// against (its host's address, or its account); root's checks (byRoot)
// count against no share.  false, and nothing queued, when the queue is
// full or the sender has had its checks this second.
bool pamWorkerQueue(const std::string& sender, bool byRoot, std::function<void()> work);
