// The administration tools reach the configuration and membership requests
// of the master through these calls.  Each first asks the named host for
// the master, so a tool needs to know only one host of the cluster.
#include "nt/ntclient.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "msg/auth.h"
#include "msg/callroq.h"
#include "msg/chan.h"
#include "msg/initenv.h"
#include "msg/namecache.h"
#include "msg/rec_conf.h"
#include "msg/rec_hostinfo.h"
#include "msg/records_cluster.h"
#include "msg/records_shared.h"
#include "msg/reqcode.h"
#include "msg/xdrutil.h"
#include "nt/extprog.h"
#include "util/errors.h"
#include "util/params.h"

namespace {

bool empty(const char* s) {
    return s == nullptr || *s == '\0';
}

// The port text becomes the port parameter (both keys of the mirrored pair,
// so that it wins in either mode); the client's targets are set up again
// for it.  0, or -1.
int usePort(const char* port) {
    if (initenv_(nullptr, nullptr) != 0)
        return -1;
    for (int row : {NQP_ZEB_ROQ_PORT, NQP_NQX_ROQ_PORT})
        if (setNqParamRow(row, port) < 0)
            return -1;
    for (int i = 0; i < ROQ_TARGET_COUNT; i++)
        if (roqChans_[i] >= 0)
            chanClose_(roqChans_[i]);
    return initRoqClientAddrs_();
}

// The master as the named host knows it.  0, or -1.
int askMaster(const char* host, masterInfo* mi) {
    *mi = masterInfo();
    if (callRoqSimple_(ROQ_GET_MASTINFO1, nullptr, nullptr, mi, xdrCoder_<&xdr_masterInfo>, host, 0,
                       nullptr) != 0)
        return -1;
    mi->hostName[sizeof mi->hostName - 1] = '\0';
    if (mi->hostName[0] == '\0') {
        nqerrno = NQE_MASTER_LOCATE;
        return -1;
    }
    return 0;
}

// The caller's list as owned copies; false when an entry is null.
bool copyList(int count, char** list, std::vector<std::string>* out) {
    for (int i = 0; i < count; i++) {
        if (list[i] == nullptr) {
            nqerrno = NQE_BAD_ARGS;
            return false;
        }
        out->emplace_back(list[i]);
    }
    return true;
}

std::vector<char*> pointers(std::vector<std::string>& v) {
    std::vector<char*> p;
    for (std::string& s : v)
        p.push_back(&s[0]);
    return p;
}

// Steps shared by every call: the arguments (the host, the port, and
// badArgs for the rest), the port, the master.  0, or -1.
int reachMaster(bool badArgs, const char* host, const char* port, masterInfo* mi) {
    if (badArgs || empty(host) || empty(port)) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    if (usePort(port) != 0)
        return -1;
    return askMaster(host, mi);
}

// Updates and removals over TCP: the master believes another host's root
// only on a connection.
int sendToMaster(int code, void* req, xdrRecordFn coder, const masterInfo& mi) {
    int options = code == ROQ_ADD_HOST ? 0 : ROQ_OPT_TCP_NAMED;
    // A parameter update is answered once the daemon's check of its new
    // text has judged it, which may take longer than the receive time-out.
    if (code == ROQ_UPDATE_CONF || code == ROQ_UPDATE_ADMINS)
        options |= ROQ_OPT_UPDATE_WAIT;
    return callRoqSimple_(code, req, coder, nullptr, nullptr, mi.hostName, options, nullptr) == 0
               ? 0
               : -1;
}

bool isWindowsType(const char* type) {
    return type != nullptr && (strcmp(type, "NTX86") == 0 || strcmp(type, "NTX64") == 0 ||
                               strcmp(type, "NTIA64") == 0);
}

}  // namespace

int ntUpdateConf(const char* host, const char* port, int count, char** names, char** values) {
    masterInfo mi;
    if (reachMaster(names == nullptr || values == nullptr || count < 1, host, port, &mi) != 0)
        return -1;
    std::vector<std::string> n, v;
    if (!copyList(count, names, &n) || !copyList(count, values, &v))
        return -1;
    std::vector<char*> np = pointers(n), vp = pointers(v);
    confUpdateReq req = {count, np.data(), vp.data()};
    return sendToMaster(ROQ_UPDATE_CONF, &req, xdrCoder_<&xdr_confUpdateReq>, mi);
}

int ntUpdateAdmins(const char* host, const char* port, int count, char** names) {
    masterInfo mi;
    if (reachMaster(names == nullptr || count < 1, host, port, &mi) != 0)
        return -1;
    std::vector<std::string> n;
    if (!copyList(count, names, &n))
        return -1;
    std::vector<char*> np = pointers(n);
    adminUpdateReq req = {count, np.data()};
    return sendToMaster(ROQ_UPDATE_ADMINS, &req, xdrCoder_<&xdr_adminUpdateReq>, mi);
}

int ntAddHost(const char* host, const char* port, const char* newHost, int count, char** names,
              char** values) {
    masterInfo mi;
    if (reachMaster(empty(newHost) || names == nullptr || values == nullptr || count < 1, host,
                    port, &mi) != 0)
        return -1;
    std::string name = newHost;
    std::vector<std::string> n, v;
    if (!copyList(count, names, &n) || !copyList(count, values, &v))
        return -1;
    std::vector<char*> np = pointers(n), vp = pointers(v);
    hostAddReq req = {&name[0], count, np.data(), vp.data()};
    return sendToMaster(ROQ_ADD_HOST, &req, xdrCoder_<&xdr_hostAddReq>, mi);
}

int ntRemoveHost(const char* host, const char* port, const char* hostName) {
    masterInfo mi;
    if (reachMaster(empty(hostName), host, port, &mi) != 0)
        return -1;
    std::string name = hostName;
    char* p = &name[0];
    return sendToMaster(ROQ_REMOVE_HOST, &p, xdrCoder_<&xdr_hostRemoveReq>, mi);
}

int ntGetClusterName(const char* host, const char* port, char* buf, int size) {
    masterInfo mi;
    if (reachMaster(buf == nullptr || size < 1, host, port, &mi) != 0)
        return -1;
    xdrSizedString name{buf, size};
    return callRoqSimple_(ROQ_GET_CLUSNAME1, nullptr, nullptr, &name, xdrCoder_<&xdr_sizedString_>,
                          host, 0, nullptr) == 0
               ? 0
               : -1;
}

int ntGetWinHosts(const char* host, const char* port, char* buf, int size) {
    masterInfo mi;
    if (reachMaster(buf == nullptr || size < 1, host, port, &mi) != 0)
        return -1;
    // Later calls of the client reach this master directly.
    struct addrinfo* addrs = ns_getAddrinfoByName_(mi.hostName);
    if (addrs == nullptr) {
        nqerrno = NQE_MASTER_LOCATE;
        return -1;
    }
    const int set = setRoqMasterTarget_(addrs, mi.portno);
    ns_freeAddrinfo_(addrs);
    if (set != 0)
        return -1;
    shortInfo tables = {};
    hostInfoRec reply = {};
    reply.nameTables = &tables;
    struct Release {
        hostInfoRec* r;
        ~Release() {
            XDR fx;
            xdrmem_create(&fx, nullptr, 0, XDR_FREE);
            xdr_hostInfoRec(&fx, r, nullptr);
            xdr_destroy(&fx);
        }
    } release{&reply};
    if (callRoqTcpSimple_(ROQ_GET_ALLHOSTS, nullptr, nullptr, &reply, xdrCoder_<&xdr_hostInfoRec>,
                          mi.hostName, 0, nullptr) != 0)
        return -1;
    buf[0] = '\0';
    size_t used = 0;
    for (int i = 0; i < reply.numHosts && reply.hostMatrix != nullptr; i++) {
        const hostInfoEnt& e = reply.hostMatrix[i];
        const int type = e.hostType;
        if (type < 0 || type >= tables.nTypes || type >= NQ_MAX_TYPES ||
            !isWindowsType(tables.hostTypes[type]))
            continue;
        const size_t len = strnlen(e.hostName, sizeof e.hostName);
        if (used + len + 2 > static_cast<size_t>(size))
            return -1;
        if (used > 0)
            buf[used++] = ' ';
        memcpy(buf + used, e.hostName, len);
        used += len;
        buf[used] = '\0';
    }
    return 0;
}

int liveConfReqWithAuth_(XDR* xdrs, nqxLiveConf* req, ZEBHeader* hdr) {
    if (nq_getmyhostname2() == nullptr)
        return 0;
    nqxAuth auth = {};
    if (getAuth(&auth, nullptr, nullptr) != 0)
        return 0;
    const int ok = xdr_nqxAuth(xdrs, &auth, hdr) && xdr_nqxLiveConf(xdrs, req, hdr);
    free(auth.cred);
    return ok;
}
