// An id plug-in for the tests: every cluster name is "plug\<account>", every
// id 4242.  Built twice: complete, and (ROQ_ZEBID_MISSING) without
// getOSUid_.
#include <cstdio>
#include <cstring>

extern "C" {

int getNQXUser_(char* buf, unsigned len) {
    return snprintf(buf, len, "plug\\self") < static_cast<int>(len) ? 0 : 3;
}

int getNQXUserByName_(const char* account, const char* domain, char* buf, unsigned len) {
    (void)domain;
    return snprintf(buf, len, "plug\\%s", account) < static_cast<int>(len) ? 0 : 3;
}

int getNQXUserByUid_(int uid, char* buf, unsigned len) {
    return snprintf(buf, len, "plug\\user%d", uid) < static_cast<int>(len) ? 0 : 3;
}

int getOSUserName_(const char* name, char* account, unsigned alen, char* domain, unsigned dlen) {
    const char* bs = strchr(name, '\\');
    const char* acct = bs != nullptr ? bs + 1 : name;
    if (snprintf(account, alen, "%s", acct) >= static_cast<int>(alen) ||
        snprintf(domain, dlen, "plug") >= static_cast<int>(dlen))
        return 3;
    return 0;
}

#ifndef ROQ_ZEBID_MISSING
int getOSUid_(const char* name, int* uid) {
    (void)name;
    *uid = 4242;
    return 0;
}
#endif

}  // extern "C"
