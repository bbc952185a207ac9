// The UDP dispatch: one datagram from roqSock per pass of the select loop.
//
// Main thread only.
#pragma once

// Receives at most one datagram from roqSock and dispatches it.
void processUdpMsg();
