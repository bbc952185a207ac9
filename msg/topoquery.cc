// The GPU topology and cpu-binding questions to the local daemon, and the
// environment variables that hand the binding to the threads of a program.
#include "msg/topoquery.h"

#include <cstdio>
#include <string>

#include "msg/callroq.h"
#include "msg/hostentcache.h"
#include "msg/initenv.h"
#include "msg/namecache.h"
#include "msg/reqcode.h"
#include "msg/xdrutil.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/procutil.h"

namespace {

const struct {
    int role;
    int tag;
    const char* name;
} kBindVars[] = {
    {1, 0, "MORVD_MAIN"},       {1, 1, "MORVD_ESTDRV"}, {1, 2, "MORVD_CONN"},
    {1, 3, "MORVD_LOG"},        {1, 6, "MORVD_OTHER"},  {2, 0, "MORVSD_MAIN"},
    {2, 4, "MORVSD_ESTIMATOR"}, {2, 6, "MORVSD_OTHER"}, {3, 0, "ROQ_MAIN"},
    {3, 5, "ROQ_UDP"},          {3, 6, "ROQ_OTHER"},
};

int xdrRole(XDR* xdrs, int* role) {
    return xdr_int(xdrs, role);
}

}  // namespace

int nq_gputopology(xtree** out) {
    if (initenv_(nullptr, nullptr) != 0 || out == nullptr)
        return -1;
    xtree* node = nullptr;
    if (xtree_alloc(&node) != 0)
        return -1;
    if (callRoqSimple_(ROQ_GPUTOPO_REQ, nullptr, nullptr, node, xdrCoder_<&xtree_xdr>,
                       nq_getmyhostname2(), ROQ_OPT_LOCAL, nullptr) == 0) {
        *out = node;
        return 0;
    }
    xtree_free(node);
    // A host without GPUs, or a daemon too old to know the question.
    if (nqerrno == NQE_NO_GPU_TOPOLOGY || nqerrno == NQE_PROTOCOL)
        return 0;
    return -1;
}

int nq_cpubindinfo(int role, cpuBindInfoList* list) {
    if (list == nullptr) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    const char* host = virtualHostName();
    if (host == nullptr)
        return -1;
    ZEBHeader replyHdr;
    initZEBHeader_(&replyHdr);
    if (callRoqSimple_(ROQ_CPUBIND_INFO_REQ, &role, xdrCoder_<&xdrRole>, list,
                       xdrCoder_<&xdr_cpuBindInfoList>, host, 0, &replyHdr) != 0)
        return -1;
    return list->count;
}

const char* cpuBindEnvName_(int role, int tag) {
    for (const auto& v : kBindVars) {
        if (v.role == role && v.tag == tag)
            return v.name;
    }
    return nullptr;
}

void cpuBindInfo2Env(const cpuBindInfoList* list) {
    static const char fname[] = "cpuBindInfo2Env";
    if (list == nullptr)
        return;
    for (int i = 0; i < list->count && list->entries != nullptr; i++) {
        const cpuBindInfo& e = list->entries[i];
        if (e.role < CPUBIND_ROLE_BATCH_MASTER || e.role > CPUBIND_ROLE_ROQ)
            continue;
        const char* name = cpuBindEnvName_(e.role, e.tag);
        if (name == nullptr) {
            nq_logmsg(LOG_ERR, "%s: Unknown thread/process tag <%d>", fname, e.tag);
            continue;
        }
        std::string text;
        for (int c = 0; c < e.count && e.cpus != nullptr; c++) {
            if (!text.empty())
                text += ' ';
            text += std::to_string(e.cpus[c]);
        }
        setEnv_(name, text.c_str());
    }
    setEnv_("NQX_INTELLIGENT_CPU_BIND_ENABLED", "Y");
}
