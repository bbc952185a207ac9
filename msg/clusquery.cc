// The cluster-name, master-name, cluster-name-list and cluster-information
// questions.  The cluster's name and the list of cluster names never change
// while a program runs, so each is asked once; the master's name is asked
// every time, since the master may move.
#include "msg/clusquery.h"

#include <cstdlib>
#include <cstring>

#include "msg/callroq.h"
#include "msg/clusqstate.h"
#include "msg/initenv.h"
#include "msg/namecache.h"
#include "msg/reqcode.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"

clusQueryState& clusQuery() {
    static clusQueryState state;
    return state;
}

namespace {

void logEntering(const char* fname) {
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: Entering this routine...", fname);
}

// Fetches the list of cluster names once per process.  0 or -1.
int fetchClusterList() {
    clusQueryState& q = clusQuery();
    if (q.listFetched)
        return 0;
    clusterList list{0, nullptr};
    if (callRoqSimple_(ROQ_GET_CLUSNAMES, nullptr, nullptr, &list, xdrCoder_<&xdr_clusterList>,
                       nullptr, 0, nullptr) != 0) {
        freeClusterList_(&list);
        return -1;
    }
    q.list = list;
    q.listFetched = true;
    return 0;
}

bool inClusterList(const char* name) {
    const clusterList& l = clusQuery().list;
    for (int i = 0; i < l.numClusters; i++)
        if (l.clusterNames[i] != nullptr && strcmp(l.clusterNames[i], name) == 0)
            return true;
    return false;
}

}  // namespace

int getname_(int code, char* buf, int len) {
    clusQueryState& q = clusQuery();
    logEntering("getname_");
    if (initenv_(nullptr, nullptr) != 0)
        return -1;
    if (code == ROQ_GET_CLUSNAME) {
        xdrSizedString str{buf, len};
        return callRoqSimple_(code, nullptr, nullptr, &str, xdrCoder_<&xdr_sizedString_>, nullptr,
                              ROQ_OPT_LOCAL, nullptr) == 0
                   ? 0
                   : -1;
    }
    if (callRoqSimple_(code, nullptr, nullptr, &q.master, xdrCoder_<&xdr_masterInfo>, nullptr,
                       ROQ_OPT_LOCAL, nullptr) != 0)
        return -1;
    q.master.hostName[sizeof q.master.hostName - 1] = '\0';
    struct addrinfo* list = ns_getAddrinfoByName_(q.master.hostName);
    if (list == nullptr) {
        nqerrno = NQE_MASTER_LOCATE;
        return -1;
    }
    int rc = setRoqMasterTarget_(list, q.master.portno);
    ns_freeAddrinfo_(list);
    if (rc != 0)
        return -1;
    if (buf != nullptr && len > 0) {
        strncpy(buf, q.master.hostName, static_cast<size_t>(len - 1));
        buf[len - 1] = '\0';
    }
    return 0;
}

const char* nq_getclustername() {
    clusQueryState& q = clusQuery();
    logEntering("nq_getclustername");
    if (q.clusterName[0] != '\0')
        return q.clusterName;
    if (initenv_(nullptr, nullptr) != 0)
        return nullptr;
    logEntering("getname_");
    xdrSizedString str{q.clusterName, sizeof q.clusterName};
    if (callRoqSimple_(ROQ_GET_CLUSNAME, nullptr, nullptr, &str, xdrCoder_<&xdr_sizedString_>,
                       nullptr, ROQ_OPT_LOCAL, nullptr) != 0) {
        q.clusterName[0] = '\0';
        return nullptr;
    }
    return q.clusterName;
}

const char* nq_getmastername() {
    clusQueryState& q = clusQuery();
    logEntering("nq_getmastername");
    int rc;
    if (getMasterLookupBySearch_()) {
        setForceMasterSearch_(1);
        rc = getname_(ROQ_GET_MASTINFO, q.masterName, sizeof q.masterName);
        setForceMasterSearch_(0);
    } else {
        rc = getname_(ROQ_GET_MASTINFO, q.masterName, sizeof q.masterName);
    }
    return rc == 0 ? q.masterName : nullptr;
}

int isClusterName_(const char* name) {
    if (name == nullptr)
        return 0;
    if (fetchClusterList() != 0)
        return -1;
    return inClusterList(name) ? 1 : 0;
}

nqClusterInfo* nq_clusterinfo(const char* resReq, int* count, char** clusterNames, int num,
                              int options) {
    static char emptyReq[] = "";
    clusQueryState& q = clusQuery();
    if (num < 0 || (num != 0 && clusterNames == nullptr)) {
        nqerrno = NQE_BAD_ARGS;
        return nullptr;
    }
    if (initenv_(nullptr, nullptr) != 0)
        return nullptr;
    for (int i = 0; i < num; i++) {
        if (clusterNames[i] == nullptr) {
            nqerrno = NQE_BAD_CLUSTER;
            return nullptr;
        }
        if (fetchClusterList() != 0)
            return nullptr;
        if (!inClusterList(clusterNames[i])) {
            nqerrno = NQE_BAD_CLUSTER;
            return nullptr;
        }
    }
    // The previous answer points into name tables that this request
    // replaces: it goes first, so nothing is left pointing at freed names.
    freeClusterInfoResult_();
    clusterInfoReq req{resReq != nullptr ? const_cast<char*>(resReq) : emptyReq, num, clusterNames,
                       options};
    clusterInfoReply reply{0, &q.nameTables, nullptr};
    if (callRoqSimple_(ROQ_GET_CLUSINFO, &req, xdrCoder_<&xdr_clusterInfoReq>, &reply,
                       xdrCoder_<&xdr_clusterInfoReply>, nullptr, ROQ_OPT_TCP, nullptr) != 0)
        return nullptr;
    q.reply = reply;
    if (count != nullptr)
        *count = reply.numClusters;
    return clusterInfoToApi_(&q.reply);
}

void resetClusQueryForTest_() {
    clusQueryState& q = clusQuery();
    freeClusterInfoResult_();
    if (q.reply.clusterMatrix != nullptr) {
        XDR xdrs;
        xdrs.x_op = XDR_FREE;
        xdr_clusterInfoReply(&xdrs, &q.reply, nullptr);
    }
    freeClusterList_(&q.list);
    q = clusQueryState();
}
