// The system layer's start.  Sockets and the channel layer need no start
// of their own on this platform; the process manager does.
#include "nt/ntlib.h"

#include <pthread.h>

#include <cstdlib>
#include <mutex>

#include "nt/proc.h"
#include "platform/system.h"
#include "util/errors.h"

namespace {
std::mutex gStartLock;
bool gStarted = false;

std::mutex gKeyLock;
bool gKeyMade = false;
pthread_key_t gKey;
}  // namespace

int initNtLib() {
    std::lock_guard<std::mutex> guard(gStartLock);
    if (gStarted)
        return 0;
    if (pfStartOnce() != 0) {
        nqerrno = NQE_SYS_CALL;
        return -1;
    }
    int rc = initProcTable_(nullptr);
    if (rc != 0) {
        nqerrno = rc;
        return -1;
    }
    gStarted = true;
    return 0;
}

int* ntThreadInt() {
    {
        std::lock_guard<std::mutex> guard(gKeyLock);
        if (!gKeyMade) {
            if (pthread_key_create(&gKey, free) != 0)
                return nullptr;
            gKeyMade = true;
        }
    }
    int* slot = static_cast<int*>(pthread_getspecific(gKey));
    if (slot != nullptr)
        return slot;
    slot = static_cast<int*>(calloc(1, sizeof(int)));
    if (slot == nullptr)
        return nullptr;
    if (pthread_setspecific(gKey, slot) != 0) {
        free(slot);
        return nullptr;
    }
    return slot;
}

void ntThreadIntRelease() {
    std::lock_guard<std::mutex> guard(gKeyLock);
    if (!gKeyMade)
        return;
    free(pthread_getspecific(gKey));
    pthread_setspecific(gKey, nullptr);
    pthread_key_delete(gKey);
    gKeyMade = false;
}
