// Answers held until the file edits their requests made are on disk.
//
// A request that changes a shared record (a join, a leave, a removal)
// makes its edits under a capture (util/filerewrite.h), which the writer
// thread puts on disk off the loop; its answer waits for that, held here
// as a look-up's waits are held, and is given by the loop once the writer
// has told the outcome.  A connection waits open for it (tcpAnswerLater);
// a datagram's answer leaves from the address its request came to.
//
// Main thread only.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <functional>

#include "msg/header.h"

struct sockSet;

// finish(written, answerable) runs on the loop once the job of ticket has
// ended: written when its files are on disk, answerable unless the
// request's connection has closed meanwhile (the answer then goes
// nowhere).  A ticket of 0 (nothing to write) finishes at once.
using heldFinish = std::function<void(bool written, bool answerable)>;
void holdAnswerForEdits(uint64_t ticket, int chan, heldFinish finish);
// The sender's address, kept for an answer that waits.
sockaddr_storage heldPeer(const struct sockaddr* from);
// A request answered with a code alone, held the same way: code once its
// edits are on disk, or when code is no success (okCode) and so wrote
// nothing to wait for; failed when the edits could not be written.
void answerCodeWhenWritten(uint64_t ticket, const struct sockaddr* from, const ZEBHeader* reqHdr,
                           int chan, int code, int okCode, int failed);

// The loop's side work: the milliseconds it may wait while answers are
// held (the writer's notice added to readSet), -1 when none is.
int heldAnswersWaitMs(sockSet* readSet);
// Gives the answers whose edits have ended, for about 2 ms of the loop's
// time a pass (at least one); the loop does not wait while some are left.
void serveHeldAnswers();
// Waits until the writer has put every edit queued on disk, and gives
// every answer held: before the daemon stops serving its sockets (a
// re-execution, a stop), so that no requester waits for an answer that will never
// come.
void serveAllHeldAnswers();
// Answers held now.
int heldAnswersCount();
// Tests only: the time a pass gives the answers (us; below 0 the default).
void setHeldAnswersSliceUs_(int64_t us);
