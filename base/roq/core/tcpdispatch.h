// The TCP side of the select loop: new connections on the listening
// channel and the established channels.
//
// Main thread only.
#pragma once

#include "msg/chan.h"

// Accepts one connection on roqTcpSock.
void doAcceptConn();
// Serves the established channels found ready by the wait.
void clusterIO(chanReadySets* ready);
