// Release of a live-reconfiguration request that a program built to send
// through the client request path.
#include <cstdlib>

#include "msg/callroq.h"
#include "msg/rec_conf.h"
#include "util/logger.h"

void freeupNqxLiveConf(nqxLiveConf* req) {
    if (req == nullptr)
        return;
    free(req->identity);
    req->identity = nullptr;
    if (req->nParams <= 0)
        return;
    if (req->keys == nullptr || req->values == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s %s", "freeupNqxLiveConf", "Parameter", "invalid");
        return;
    }
    for (int i = 0; i < req->nParams; i++) {
        free(req->keys[i]);
        free(req->values[i]);
    }
    free(req->keys);
    free(req->values);
    req->keys = nullptr;
    req->values = nullptr;
    req->nParams = 0;
}
