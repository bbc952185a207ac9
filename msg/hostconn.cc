// The host connection index.  Every HostSock node owns a copy of its host
// name: a record's key string goes away with the record, while its
// sockets' nodes may stay.
#include "msg/hostconn.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "msg/namecache.h"
#include "util/hashtab.h"
#include "util/logger.h"

namespace {

struct HostSock {
    int64_t sock;
    std::string hostName;
    std::unique_ptr<HostSock> next;
};

struct hostConnState {
    bool ready = false;
    hTab table{};                     // official name -> hostConnRec*
    std::unique_ptr<HostSock> socks;  // newest first
    std::vector<hostConnListEnt> listing;
    std::vector<const char*> names;
};

hostConnState& st() {
    static hostConnState s;
    return s;
}

// Running out of memory here ends the process, as callers expect.
[[noreturn]] void outOfMemory() {
    nq_logmsg(LOG_ERR, "hostIndex_ : malloc HostSock failed");
    exit(-1);
}

void ensureTable() {
    hostConnState& s = st();
    if (!s.ready) {
        h_initTab(&s.table, 0);
        s.ready = true;
    }
}

// The official name of hostName, or false.
bool official(const char* hostName, char* buf) {
    return hostName != nullptr && *hostName != '\0' &&
           ns_getHostNameByName_(hostName, buf, HOST_INDEX_NAME_MAX) != nullptr;
}

hostConnRec* recordOf(const char* hostName) {
    char name[HOST_INDEX_NAME_MAX];
    hostConnState& s = st();
    if (!s.ready || !official(hostName, name))
        return nullptr;
    hEnt* e = h_getEnt_(&s.table, name);
    return e ? static_cast<hostConnRec*>(e->value) : nullptr;
}

void pushSock(const char* name, int64_t sock) {
    hostConnState& s = st();
    try {
        auto node = std::make_unique<HostSock>();
        node->sock = sock;
        node->hostName = name;
        node->next = std::move(s.socks);
        s.socks = std::move(node);
    } catch (const std::bad_alloc&) {
        outOfMemory();
    }
}

void releaseRecord(void* value) {
    free(value);
}

void clearSocks() {
    hostConnState& s = st();
    // Unlinked one by one so that a long list never recurses deeply.
    while (s.socks)
        s.socks = std::move(s.socks->next);
}

}  // namespace

void hostIndexInit_() {
    ensureTable();
}

int hostIndexSet_(const char* hostName, int64_t sock, int64_t sock2, int status) {
    if (hostName == nullptr)
        return 0;
    ensureTable();
    hostConnState& s = st();
    int isNew = 0;
    hEnt* e = h_addEnt_(&s.table, hostName, &isNew);
    if (e->value == nullptr) {
        auto* rec = static_cast<hostConnRec*>(malloc(sizeof(hostConnRec)));
        if (rec == nullptr)
            outOfMemory();
        rec->sock = -1;
        rec->sock2 = -1;
        rec->status = -1;
        e->value = rec;
    }
    auto* rec = static_cast<hostConnRec*>(e->value);
    if (sock != -1) {
        rec->sock = sock;
        pushSock(e->key, sock);
    }
    if (sock2 != -1)
        rec->sock2 = sock2;
    if (status >= 0)
        rec->status = status;
    return 0;
}

void hostIndex_(const char* hostName, int64_t sock) {
    char name[HOST_INDEX_NAME_MAX];
    if (!official(hostName, name))
        return;
    pushSock(name, sock);
}

int hostIndexRemoveSock_(int64_t sock) {
    std::unique_ptr<HostSock>* link = &st().socks;
    while (*link) {
        if ((*link)->sock == sock) {
            std::unique_ptr<HostSock> gone = std::move(*link);
            *link = std::move(gone->next);
            return 0;
        }
        link = &(*link)->next;
    }
    return -1;
}

int hostIndexNameOfSock_(int64_t sock, char* buf) {
    if (buf == nullptr)
        return -1;
    for (HostSock* n = st().socks.get(); n; n = n->next.get()) {
        if (n->sock == sock) {
            snprintf(buf, HOST_INDEX_NAME_MAX, "%s", n->hostName.c_str());
            return 0;
        }
    }
    snprintf(buf, HOST_INDEX_NAME_MAX, "%s", "NQX_HOST_NULL");
    return -1;
}

hostConnRec* hostIndexFind_(const char* hostName) {
    return recordOf(hostName);
}

int hostIndexGetSocks_(const char* hostName, int64_t pair[2]) {
    hostConnRec* rec = recordOf(hostName);
    if (rec == nullptr || pair == nullptr)
        return 0;
    pair[0] = rec->sock;
    pair[1] = rec->sock2;
    return 1;
}

int hostIndexGetStatus_(const char* hostName) {
    hostConnRec* rec = recordOf(hostName);
    return rec ? rec->status : -1;
}

void hostIndexSetStatus_(const char* hostName, int status) {
    if (hostConnRec* rec = recordOf(hostName))
        rec->status = status;
}

int hostIndexHas_(const char* hostName) {
    return recordOf(hostName) ? 1 : 0;
}

int64_t hostIndexRemove_(const char* hostName) {
    char name[HOST_INDEX_NAME_MAX];
    hostConnState& s = st();
    if (!s.ready || !official(hostName, name))
        return -1;
    hEnt* e = h_getEnt_(&s.table, name);
    if (e == nullptr)
        return -1;
    auto* rec = static_cast<hostConnRec*>(e->value);
    int64_t sock = rec ? rec->sock : -1;
    if (sock != -1)
        hostIndexRemoveSock_(sock);
    free(rec);
    h_delEnt_(&s.table, e);
    return sock;
}

int hostIndexList_(hostConnListEnt** array) {
    hostConnState& s = st();
    s.listing.clear();
    if (s.ready) {
        hTabIter it;
        for (hEnt* e = h_iterFirst_(&s.table, &it); e; e = h_iterNext_(&it)) {
            auto* rec = static_cast<hostConnRec*>(e->value);
            s.listing.push_back({e->key, rec ? rec->sock : -1, rec ? rec->sock2 : -1});
        }
    }
    if (array != nullptr)
        *array = s.listing.data();
    return static_cast<int>(s.listing.size());
}

const char** hostIndexNames_() {
    hostConnState& s = st();
    s.names.clear();
    if (s.ready) {
        hTabIter it;
        for (hEnt* e = h_iterFirst_(&s.table, &it); e; e = h_iterNext_(&it))
            s.names.push_back(e->key);
    }
    s.names.push_back(nullptr);
    return s.names.data();
}

void hostIndexClearSocks_() {
    clearSocks();
}

void hostIndexReset_() {
    hostConnState& s = st();
    clearSocks();
    if (s.ready)
        h_freeTab_(&s.table, releaseRecord);
    s.ready = false;
    s.listing.clear();
    s.names.clear();
}
