// The shared configuration, its dynamic host-based resources and the
// shared-resource instances, as the master reports them.  A new answer is
// decoded into a record of its own and replaces the kept one only when it
// is whole, so a failed question leaves the previous answer readable.
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "msg/callroq.h"
#include "msg/hostquery.h"
#include "msg/initenv.h"
#include "msg/namecache.h"
#include "msg/reqcode.h"
#include "msg/xdrutil.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"

namespace {

struct sharedInfoDeleter {
    void operator()(sharedInfo* info) const {
        runXdrFree_(xdrCoder_<&xdr_sharedInfo>, info, nullptr);
        free(info);
    }
};
using sharedInfoPtr = std::unique_ptr<sharedInfo, sharedInfoDeleter>;

struct resQueryState {
    sharedInfoPtr shared;
    std::vector<resourceDef*> dynamic;
    bool haveReply = false;
    resourceInfoReply reply{};
    ZEBHeader replyHdr{};
};

resQueryState& rq() {
    static resQueryState state;
    return state;
}

sharedInfoPtr newSharedInfo() {
    return sharedInfoPtr(static_cast<sharedInfo*>(calloc(1, sizeof(sharedInfo))));
}

void dropReply(resQueryState& s) {
    if (s.haveReply)
        runXdrFree_(xdrCoder_<&xdr_resourceInfoReply>, &s.reply, &s.replyHdr);
    s.haveReply = false;
    memset(&s.reply, 0, sizeof s.reply);
}

}  // namespace

sharedInfo* nq_sharedconfinfo() {
    resQueryState& s = rq();
    if (initenv_(nullptr, nullptr) != 0)
        return nullptr;
    sharedInfoPtr fresh = newSharedInfo();
    if (!fresh) {
        nqerrno = NQE_NO_MEM;
        return nullptr;
    }
    if (callRoqSimple_(ROQ_GET_INFO, nullptr, nullptr, fresh.get(), xdrCoder_<&xdr_sharedInfo>,
                       nullptr, ROQ_OPT_TCP, nullptr) != 0)
        return nullptr;
    s.dynamic.clear();  // pointed into the answer being replaced
    s.shared = std::move(fresh);
    return s.shared.get();
}

resourceDef** nq_dynamicresources(sharedInfo* info) {
    resQueryState& s = rq();
    if (info == nullptr) {
        info = nq_sharedconfinfo();
        if (info == nullptr)
            return nullptr;
    }
    s.dynamic.clear();
    try {
        for (int i = 0; i < info->nRes && info->resTable != nullptr; i++) {
            resourceDef* def = &info->resTable[i];
            if ((def->flags & 0x2) && (def->flags & 0x4))
                s.dynamic.push_back(def);
        }
        s.dynamic.push_back(nullptr);
    } catch (const std::bad_alloc&) {
        s.dynamic.clear();
        nqerrno = NQE_NO_MEM;
        return nullptr;
    }
    return s.dynamic.data();
}

resourceInfoEnt* nq_sharedresourceinfo(char** resources, int* count, const char* host,
                                       int options) {
    static const char fname[] = "nq_sharedresourceinfo";
    static char emptyName[] = "";
    static char anyHost[] = " ";
    resQueryState& s = rq();
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG1, "%s: Entering this routine...", fname);
    if (count == nullptr || *count < 0 || (resources == nullptr && *count > 0)) {
        nqerrno = NQE_BAD_ARGS;
        return nullptr;
    }
    std::vector<char*> names;
    try {
        if (*count > 0) {
            for (int i = 0; i < *count; i++) {
                if (resources[i] == nullptr || strlen(resources[i]) > NQ_RES_NAME_MAX) {
                    nqerrno = NQE_BAD_RESOURCE;
                    *count = i;
                    return nullptr;
                }
                names.push_back(resources[i]);
            }
        } else {
            names.push_back(emptyName);
        }
    } catch (const std::bad_alloc&) {
        nqerrno = NQE_NO_MEM;
        return nullptr;
    }
    char* hostCopy = nullptr;
    if (host == nullptr) {
        hostCopy = strdup(anyHost);
    } else {
        char official[256];
        if (strlen(host) > 63 ||
            ns_getHostNameByName_(host, official, sizeof official) == nullptr) {
            nqerrno = NQE_BAD_HOSTNAME;
            return nullptr;
        }
        hostCopy = strdup(host);
    }
    if (hostCopy == nullptr) {
        nqerrno = NQE_NO_MEM;
        return nullptr;
    }
    resourceInfoReq req;
    req.numResources = static_cast<int>(names.size());
    req.resourceNames = names.data();
    req.hostName = hostCopy;
    req.options = options;
    resourceInfoReply fresh;
    memset(&fresh, 0, sizeof fresh);
    ZEBHeader freshHdr;
    initZEBHeader_(&freshHdr);
    int rc = callRoqSimple_(ROQ_GET_RESOUINFO, &req, xdrCoder_<&xdr_resourceInfoReq>, &fresh,
                            xdrCoder_<&xdr_resourceInfoReply>, nullptr, ROQ_OPT_TCP, &freshHdr);
    free(hostCopy);
    if (rc != 0) {
        runXdrFree_(xdrCoder_<&xdr_resourceInfoReply>, &fresh, &freshHdr);
        return nullptr;
    }
    dropReply(s);
    s.reply = fresh;
    s.replyHdr = freshHdr;
    s.haveReply = true;
    *count = s.reply.nRes;
    return s.reply.resources;
}

void resetResQueryForTest_() {
    resQueryState& s = rq();
    dropReply(s);
    s.dynamic.clear();
    s.shared.reset();
}
