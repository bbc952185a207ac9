// The removal notices the master owes the other master candidates.  A
// notice is one exchange: a candidate whose link is down, or that is
// stopped or marked unavailable, misses it, and would bring the host back
// from its own view of the cluster once it took over.  So the master keeps
// each notice per candidate until that candidate acknowledged it, and
// sends it again when it hears from the candidate again (a load update
// after the failure, the candidate available).
//
// Main thread only.
#pragma once

#include <ctime>

// Keeps the notice that host (its record of joinTime) left for candidate,
// and sends it now unless the candidate is marked unavailable (send 0).
void owedRemovalNotice(const char* candidate, const char* host, time_t joinTime, int send);
// Sends again the notices of every candidate heard from since its last
// notice failed.  Each master pass.
void resendRemovalNotices();
// The host joined again: no candidate is owed its removal any more.
void forgetRemovalNotices(const char* host);
// This daemon gave the master role up: the next master owes what the
// shared files record.
void dropRemovalNotices();
