// The UDP queue: a feature of other platforms that this build refuses at
// start-up (udpQueueEnabled stays 0).  Its operations answer constants so
// that the paths that test the flag need no platform conditions.
#pragma once

struct sockaddr;

void udpQueueClose();                                                         // nothing
int udpQueueSendReply(const char* data, int len, const struct sockaddr* to);  // -1
