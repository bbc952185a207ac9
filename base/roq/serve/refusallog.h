// The gate of every line a request from outside causes (a refusal and its
// like), for the handlers of every request and the dispatches alike.
//
// Main thread only.
#pragma once

#include <sys/socket.h>

// True when a line about the sender (by its address) may be logged now, at
// most one a minute per sender and kind of line, with the count held back
// logged first under fname (util/ratelog.h).
bool refusalMayLog(const char* fname, const struct sockaddr* from);

// While one lives, the lines the logger writes at LOG_INFO or more severe
// levels were caused by the request of from (a datagram or a message on
// a connection) and pass its gates: per sender and format, the first line
// of each minute, and per format the first lines of a few senders a
// minute (util/ratelog.h).  Scopes do not nest: an inner one is the
// sender.  installOutsideLineGate puts the gate in front of the logger.
class outsideRequestScope {
  public:
    explicit outsideRequestScope(const struct sockaddr* from);
    ~outsideRequestScope();
    outsideRequestScope(const outsideRequestScope&) = delete;
    outsideRequestScope& operator=(const outsideRequestScope&) = delete;

  private:
    const struct sockaddr* saved_;
};
void installOutsideLineGate();
