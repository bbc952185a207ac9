// User and group accounts through the name service switch (reentrant
// calls, buffers grown on ERANGE).
#include "nt/account.h"

#include <grp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "nt/idmap.h"
#include "util/errors.h"

namespace {

constexpr size_t kBufferMax = 1u << 20;

struct pwSlot {
    passwd record;
    std::vector<char> scratch;
};

// One lookup; 1 found, 0 no such user, -1 the name service failed.
int lookupUser(const char* name, pwSlot* slot) {
    if (slot->scratch.empty()) {
        long hint = sysconf(_SC_GETPW_R_SIZE_MAX);
        slot->scratch.resize(hint > 0 ? static_cast<size_t>(hint) : 16384);
    }
    passwd* found = nullptr;
    int rc;
    while ((rc = getpwnam_r(name, &slot->record, slot->scratch.data(), slot->scratch.size(),
                            &found)) == ERANGE &&
           slot->scratch.size() < kBufferMax)
        slot->scratch.resize(slot->scratch.size() * 2);
    if (rc != 0)
        return -1;
    return found != nullptr ? 1 : 0;
}

}  // namespace

const struct passwd* getpwnamRetry_(const char* name) {
    thread_local pwSlot slot;
    if (name != nullptr && *name != '\0') {
        for (int attempt = 0; attempt < 2; attempt++)
            if (lookupUser(name, &slot) == 1)
                return &slot.record;
    }
    nqerrno = NQE_BAD_USER;
    return nullptr;
}

int getOSUserName_(const char* name, char* user, int usize, char* domain, int dsize) {
    if (name == nullptr || user == nullptr || domain == nullptr || usize <= 0 || dsize <= 0) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    std::string u, d;
    pwSlot slot;
    if (lookupUser(name, &slot) == 1) {
        u = name;
        d = ".";
    } else if (const char* bs = strchr(name, '\\')) {
        d.assign(name, bs);
        u = bs + 1;
    } else {
        nqerrno = NQE_BAD_USER;
        return -1;
    }
    if (u.size() >= static_cast<size_t>(usize) || d.size() >= static_cast<size_t>(dsize)) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    memcpy(user, u.c_str(), u.size() + 1);
    memcpy(domain, d.c_str(), d.size() + 1);
    return 0;
}

int getNQXUser_(char* buf, int size) {
    if (buf == nullptr || size <= 0) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    return getNQXUserByUid_(static_cast<int>(getuid()), buf, static_cast<unsigned>(size));
}

int getgrnamMembers_(const char* name, std::vector<std::string>* members) {
    if (members != nullptr)
        members->clear();
    if (name == nullptr || *name == '\0')
        return 0;
    long hint = sysconf(_SC_GETGR_R_SIZE_MAX);
    std::vector<char> scratch(hint > 0 ? static_cast<size_t>(hint) : 16384);
    group record;
    group* found = nullptr;
    int rc;
    while ((rc = getgrnam_r(name, &record, scratch.data(), scratch.size(), &found)) == ERANGE &&
           scratch.size() < kBufferMax)
        scratch.resize(scratch.size() * 2);
    if (rc != 0 || found == nullptr)
        return 0;
    if (members != nullptr)
        for (char** m = record.gr_mem; m != nullptr && *m != nullptr; m++)
            members->push_back(*m);
    return 1;
}
