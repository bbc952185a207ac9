// A provisioning library that can only log on and off: loading it must
// leave every other entry point of the adapter's table empty.
#include "wmc/prvlib.h"

extern "C" {

int prv_Logon(const char* connect, prvConnHandle* conn) {
    static int token;
    if (connect == nullptr || connect[0] == '\0')
        return -1;
    *conn = &token;
    return 0;
}

int prv_Logoff(prvConnHandle* conn) {
    *conn = nullptr;
    return 0;
}
}
