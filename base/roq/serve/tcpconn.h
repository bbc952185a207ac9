// The end of a TCP channel the daemon serves.  Whoever answers on a
// channel ends it here, the dispatch, the client requests and the exchange
// between masters alike, so that none of them calls back into another to
// close a connection.  The channel and its reply state end here; what the
// daemon core keeps of the channel (the accepted connection, a client
// record with its held request, a remote cluster's record) goes through
// the core's listener (channelClosed, base/roq/conf/corelistener.h).
//
// Main thread only.
#pragma once

// Closes the channel and frees the client or cluster record that uses it.
// 0.
int closeChannel(int chan);
// Closes the channel (closeChannel) once its queued replies are out: at
// once when nothing is queued, else from the loop's sweep (or at the reply
// deadline).
void tcpCloseWhenSent(int chan);

// A request whose answer comes after its handler returns (a
// reconfiguration waits for its check, a relayed configuration file for
// the master, a password check for the worker) keeps its connection open
// until tcpAnswered, which closes it once the answer is out.  The handler
// says so here and the dispatch reads it here: the dispatch then neither
// closes the connection after the handler nor drops it as idle, and the
// handler answers later without calling back into the dispatch.
//
// tcpAnswerLater gives the connection's ticket (0 when chan is no client
// connection); tcpAwaitsAnswer is true while that same connection is open
// and unanswered, so an answer never goes to a later connection that took
// the channel.
unsigned tcpAnswerLater(int chan);
bool tcpAwaitsAnswer(int chan, unsigned ticket);
void tcpAnswered(int chan);
// True while the channel's answer comes later (from tcpAnswerLater until
// tcpAnswered or the channel's end).
bool tcpAnswersLater(int chan);
// The channel ended, or a new connection took it: no answer waits on it.
// closeChannel does this itself.
void tcpAnswerForget(int chan);

// Tests only: no answer waits on any channel.
void resetTcpAnswers_();
