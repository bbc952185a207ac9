// The state fields of the local cluster's host records: the status words
// (word 0 the hostStatusBits, then one busy bit per load index), the flag
// word (hostFlags) and the count of load periods without word
// (inactivityCount).  The host table keeps them: it sets them when it
// creates a record, and its own steps (a host joining again or being
// removed, the run window, a load index taken out) change them in place.
// The other layers' work (load collection's judgement of a host, the
// placement's load adjustment, the core's service reports and requests)
// changes them only through the functions below, which README's Owned
// writers table lists.
//
// A null host, or a host without status words for the status functions,
// is left alone.  Main thread only.
#pragma once

#include <cstdint>

struct hostNode;

// Status word 0 of the local host (myHostPtr): its own locks and the state
// of the services it runs, which it reports to the master.
void setLocalHostStatus(uint32_t bits);
void clearLocalHostStatus(uint32_t bits);

// The host stopped answering: HOST_STAT_UNAVAIL joins its status word 0.
void markHostUnavailable(hostNode* host);
// Nothing is known of the host any more (the master given up, a simulated
// host the plug-in does not know): status word 0 becomes HOST_STAT_UNAVAIL
// alone.
void resetHostToUnavailable(hostNode* host);
// Status word 0 keeps only the bits of keep (0: none).
void keepHostStatus(hostNode* host, uint32_t keep);
// Sets or clears the bits of status word 0 (the provisioning module's
// "ready" mark of a host).
void setHostStatusBits(hostNode* host, uint32_t bits, bool on);
// No load index of the host is busy any more: the status words after word
// 0 (allInfo.numIndx / 32 + 1 of them) become 0; word 0 stays.
void clearHostBusyBits(hostNode* host);
// Sets the busy bit of load index index, and HOST_STAT_BUSY with it, or
// clears that bit alone (HOST_STAT_BUSY stays until settleHostBusy).
void markIndexBusy(hostNode* host, int index, bool busy);
// HOST_STAT_BUSY goes when no busy bit of the first numIndx indices (at
// least the first word's) is set.
void settleHostBusy(hostNode* host, int numIndx);
// Gives the host words zeroed status words in place of its own, keeping
// word 0.  False without memory (errno set, the host unchanged).
bool resizeHostStatusWords(hostNode* host, int words);
// The status words a host reported in its load update (words of them):
// word 0 replaces the host's own, but for the master's lock and the
// accept bit, which a host of protocol version 2 or later cannot change,
// and for the removal mark, which no report sets or clears (a removed host
// is taken back by its join alone); the busy words are the host's.
void takeReportedStatus(hostNode* host, const uint32_t* reported, int words);
// Takes the host's HOST_STAT_REMOVING mark off (it joined again): one host
// fewer is being removed, and its row has changed.  True when it had the
// mark.
bool clearRemovingMark(hostNode* host);

// The host takes the master's announcements over TCP (it pinged this
// daemon or asked for its configuration over TCP), or no longer (a TCP
// connect or write to it failed, it went unavailable).
void markHostTcpReachable(hostNode* host, bool reachable);
// The host's static information has been applied to its record.
void markHostInfoApplied(hostNode* host);
// Sets or clears the bits of hostFlags (the provisioning module's kinds of
// a host).
void setHostFlagBits(hostNode* host, uint32_t bits, bool on);
// The local host's flag word as the master's configuration gives it.
void takeHostFlags(hostNode* host, uint32_t flags);

// The host was heard from, or starts afresh under a new master: no load
// period without word so far.
void restartSilentPasses(hostNode* host);
// One more load period without word from the host: the count after it.  A
// count that reaches INT16_MAX is kept as 100 (past every limit), so that
// the next pass does not overflow it.
int countSilentPass(hostNode* host);
// Sets the count, so that the host is judged from the next pass on as it
// would be after passes periods without word.
void setSilentPasses(hostNode* host, int passes);
