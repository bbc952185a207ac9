// The UDP queue's constant operations.
#include "base/roq/serve/udpqueue.h"

int udpQueueHasMsgs() {
    return 0;
}

void* udpQueueDequeue() {
    return nullptr;
}

void udpQueueClose() {}

int udpQueueOpen(int port) {
    (void)port;
    return -1;
}

int udpQueueSendReply(const char* data, int len, const struct sockaddr* to) {
    (void)data;
    (void)len;
    (void)to;
    return -1;
}
