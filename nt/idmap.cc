// User-id mapping over the name service switch.  See idmap.h.
#include "nt/idmap.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include "util/errors.h"

int getNQXUserByUid_(int uid, char* buf, unsigned len) {
    if (buf == nullptr || len == 0) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 16384);
    passwd pw;
    passwd* found = nullptr;
    int rc;
    while ((rc = getpwuid_r(static_cast<uid_t>(uid), &pw, scratch.data(), scratch.size(),
                            &found)) == ERANGE &&
           scratch.size() < (1u << 20)) {
        scratch.resize(scratch.size() * 2);
    }
    if (rc != 0 || found == nullptr) {
        nqerrno = NQE_BAD_USER;
        return -1;
    }
    size_t n = strlen(pw.pw_name);
    if (n >= len) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    memcpy(buf, pw.pw_name, n + 1);
    return 0;
}
