// The UDP queue's constant operations.
#include "base/roq/serve/udpqueue.h"

void udpQueueClose() {}

int udpQueueSendReply(const char* data, int len, const struct sockaddr* to) {
    (void)data;
    (void)len;
    (void)to;
    return -1;
}
