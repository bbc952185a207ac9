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
