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
