// The password-service thread.  First form: the thread ends at once until
// the password store and its pipe land.
#include "cred/passwdsvc.h"

void* passwdThrd(void* arg) {
    (void)arg;
    return nullptr;
}
