// The UDP queue: a feature of other platforms that this build refuses at
// start-up (udpQueueEnabled stays 0).  Its operations answer constants so
// that the paths that test the flag need no platform conditions.
#pragma once

struct sockaddr;

int udpQueueHasMsgs();                                                        // 0
void* udpQueueDequeue();                                                      // null
void udpQueueClose();                                                         // nothing
int udpQueueOpen(int port);                                                   // -1
int udpQueueSendReply(const char* data, int len, const struct sockaddr* to);  // -1
