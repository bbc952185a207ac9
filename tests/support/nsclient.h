// Tests only: what a user on a host of an NsCluster learns and does through
// the library's query calls, and nothing else.  Each call runs as a program
// on that host (NsCluster::onNode): the library finds the local daemon,
// follows it to the master and decodes the reply, exactly as any program
// of the system would.  Nothing here reaches into a daemon.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "msg/auth.h"
#include "msg/callroq.h"
#include "msg/clusquery.h"
#include "msg/hostquery.h"
#include "msg/rec_conf.h"
#include "msg/rec_place.h"
#include "msg/reqcode.h"
#include "msg/xdrutil.h"
#include "tests/support/nscluster.h"
#include "util/errors.h"
#include "util/params.h"

namespace testutil {

// One host of a load reply: status word 0 and the reported values.
struct ClientLoadRow {
    std::string host;
    uint32_t status = 0;
    std::vector<float> li;
};
// A load reply, or the library error (err != 0).
struct ClientLoad {
    int err = 0;
    std::vector<std::string> indices;
    std::vector<ClientLoadRow> rows;
    const ClientLoadRow* row(const std::string& host) const {
        for (const ClientLoadRow& r : rows)
            if (r.host == host)
                return &r;
        return nullptr;
    }
    // The value of the named index on host, NAN when either is missing.
    float value(const std::string& host, const std::string& index) const {
        const ClientLoadRow* r = row(host);
        for (size_t k = 0; r != nullptr && k < indices.size() && k < r->li.size(); k++)
            if (indices[k] == index)
                return r->li[k];
        return NAN;
    }
};
// A placement reply (host, instances), or the library error.
struct ClientPlacement {
    int err = 0;
    std::vector<std::pair<std::string, int>> hosts;
};

namespace nsclientdetail {

// Runs a decision request (placement or load) from node i with itself as
// the requesting host, among the named hosts or clusters when there are
// any; reply decodes into rep.  The library error or 0.
template <typename Reply, typename Coder>
int decide(int code, const std::string& me, const std::string& resReq, int numHosts, int options,
           Reply* rep, Coder coder, std::vector<std::string> among = {}, int callOptions = 0) {
    decisionReq req = {};
    req.selection = among.empty() ? DECISION_ALL_ELIGIBLE : DECISION_FROM_NAMES;
    req.options = options;
    snprintf(req.hostType, sizeof req.hostType, " ");
    req.numHosts = numHosts;
    std::string text = resReq.empty() ? " " : resReq;
    req.resReq = &text[0];
    std::string name = me;
    std::vector<char*> names = {&name[0]};
    for (std::string& n : among)
        names.push_back(&n[0]);
    req.numNames = static_cast<int32_t>(names.size());
    req.names = names.data();
    if (callRoqSimple_(code, &req, xdrCoder_<&xdr_decisionReq>, rep, coder, nullptr, callOptions,
                       nullptr) != 0)
        return nqerrno != 0 ? static_cast<int>(nqerrno) : -1;
    return 0;
}

}  // namespace nsclientdetail

// The master as node i's library names it (nq_getmastername); "" when the
// call fails.
inline std::string clientMaster(NsCluster& c, int i) {
    return c.onNode(i, []() -> std::string {
        const char* m = nq_getmastername();
        return m != nullptr ? m : "";
    });
}

// A load request from node i: the load of up to numHosts hosts that
// resReq selects, best first, among the named hosts or clusters if any;
// with tcp over a connection to the master, which may hold it until other
// clusters answered.
inline ClientLoad clientLoad(NsCluster& c, int i, const std::string& resReq, int numHosts,
                             int options = 0, const std::vector<std::string>& among = {},
                             bool tcp = false) {
    const std::string me = c.node(i).name;
    std::istringstream in(c.onNode(i, [&]() -> std::string {
        loadReply rep = {};
        const int err =
            nsclientdetail::decide(ROQ_LOAD_REQ, me, resReq, numHosts, options, &rep,
                                   xdrCoder_<&xdr_loadReply>, among, tcp ? ROQ_OPT_TCP : 0);
        std::ostringstream out;
        out.precision(9);
        if (err != 0) {
            out << "E " << err << "\n";
            return out.str();
        }
        for (int k = 0; k < rep.nIndx; k++)
            out << "I " << rep.indicies[k] << "\n";
        for (int h = 0; h < rep.nHosts; h++) {
            out << "H " << rep.loadMatrix[h].hostName << " "
                << static_cast<uint32_t>(rep.loadMatrix[h].status[0]);
            for (int k = 0; k < rep.nIndx; k++)
                out << " " << rep.loadMatrix[h].li[k];
            out << "\n";
        }
        return out.str();
    }));
    ClientLoad load;
    load.err = -1;  // nothing came back at all
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string kind;
        w >> kind;
        if (kind == "E") {
            w >> load.err;
            return load;
        }
        load.err = 0;
        if (kind == "I") {
            std::string name;
            w >> name;
            load.indices.push_back(name);
        } else if (kind == "H") {
            ClientLoadRow r;
            w >> r.host >> r.status;
            for (float v; w >> v;)
                r.li.push_back(v);
            load.rows.push_back(r);
        }
    }
    return load;
}

// A placement request from node i for numHosts instances.
inline ClientPlacement clientPlace(NsCluster& c, int i, const std::string& resReq, int numHosts,
                                   int options = 0) {
    const std::string me = c.node(i).name;
    std::istringstream in(c.onNode(i, [&]() -> std::string {
        placeReply rep = {};
        const int err = nsclientdetail::decide(ROQ_PLACEMENT, me, resReq, numHosts, options, &rep,
                                               xdrCoder_<&xdr_placeReply>);
        std::ostringstream out;
        if (err != 0)
            out << "E " << err << "\n";
        else
            for (int k = 0; k < rep.count; k++)
                out << "P " << rep.entries[k].hostName << " " << rep.entries[k].count << "\n";
        return out.str();
    }));
    ClientPlacement p;
    p.err = -1;
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string kind, host;
        w >> kind;
        if (kind == "E") {
            w >> p.err;
            return p;
        }
        int n = 0;
        w >> host >> n;
        p.err = 0;
        p.hosts.push_back({host, n});
    }
    return p;
}

// The hosts a host-information request from node i names for names
// (hosts or cluster names), or the library error.
struct ClientHosts {
    int err = 0;
    std::vector<std::string> hosts;
    bool has(const std::string& host) const {
        for (const std::string& h : hosts)
            if (h == host)
                return true;
        return false;
    }
};
inline ClientHosts clientHosts(NsCluster& c, int i, std::vector<std::string> names) {
    std::istringstream in(c.onNode(i, [&]() -> std::string {
        std::vector<char*> ptrs;
        for (std::string& n : names)
            ptrs.push_back(&n[0]);
        int count = 0;
        nqHostInfo* h =
            nq_gethostinfo(nullptr, &count, ptrs.data(), static_cast<int>(ptrs.size()), 0);
        if (h == nullptr)
            return "E " + std::to_string(nqerrno != 0 ? static_cast<int>(nqerrno) : -1) + "\n";
        std::string out;
        for (int k = 0; k < count; k++)
            out += std::string("H ") + h[k].hostName + "\n";
        return out;
    }));
    ClientHosts r;
    r.err = -1;
    for (std::string line; std::getline(in, line);) {
        std::istringstream w(line);
        std::string kind, word;
        w >> kind >> word;
        if (kind == "E") {
            r.err = std::stoi(word);
            return r;
        }
        r.err = 0;
        r.hosts.push_back(word);
    }
    return r;
}

// The reconfiguration request, as root on node i, to the daemon of host.
// 0, or the library error.  The daemon answers once its check of the new
// configuration has ended, which a loaded machine may take longer than
// the cluster's short receive time-out allows: this client waits as long
// as the library's default.
inline int clientReconfigure(NsCluster& c, int i, const std::string& host) {
    const std::string out = c.onNode(i, [&]() -> std::string {
        // The daemon answers once it has checked the new configuration,
        // which on a busy machine takes longer than the cluster's short
        // receive time-out.  onNode has read the configuration already, so
        // the longer wait is set in the table, not in the environment.
        setNqParam_("NQX_API_RECVTIMEOUT", "20");
        resetRoqClientForTest_();
        nqxAuth auth = {};
        auth.uid = 0;
        snprintf(auth.userName, sizeof auth.userName, "root");
        if (callRoqSimple_(ROQ_REBOOT, &auth, xdrCoder_<&xdr_nqxAuth>, nullptr, nullptr,
                           host.c_str(), 0, nullptr) != 0)
            return std::to_string(nqerrno != 0 ? static_cast<int>(nqerrno) : -1);
        return "0";
    });
    return out.empty() ? -1 : std::stoi(out);
}

// The stop request, as root on node i, to the daemon of host: 0, or the
// library error.
inline int clientShutdown(NsCluster& c, int i, const std::string& host) {
    const std::string out = c.onNode(i, [&]() -> std::string {
        nqxAuth auth = {};
        auth.uid = 0;
        snprintf(auth.userName, sizeof auth.userName, "root");
        if (callRoqSimple_(ROQ_SHUTDOWN, &auth, xdrCoder_<&xdr_nqxAuth>, nullptr, nullptr,
                           host.c_str(), 0, nullptr) != 0)
            return std::to_string(nqerrno != 0 ? static_cast<int>(nqerrno) : -1);
        return "0";
    });
    return out.empty() ? -1 : std::stoi(out);
}

// The administrator's removal of the dynamic host named host, as root on
// node i, sent to the master.  0, or the library error.
inline int clientRemoveHost(NsCluster& c, int i, const std::string& host) {
    struct Removal {
        nqxAuth auth;
        char* name;
    };
    const std::string out = c.onNode(i, [&]() -> std::string {
        Removal r = {};
        r.auth.uid = 0;
        snprintf(r.auth.userName, sizeof r.auth.userName, "root");
        std::string name = host;
        r.name = &name[0];
        auto coder = [](XDR* x, void* rec, ZEBHeader* hdr, void*) -> int {
            Removal* p = static_cast<Removal*>(rec);
            return xdr_nqxAuth(x, &p->auth, hdr) && xdr_hostRemoveReq(x, &p->name);
        };
        if (callRoqSimple_(ROQ_DYN_REMOVE_HOST, &r, coder, nullptr, nullptr, nullptr, 0, nullptr) !=
            0)
            return std::to_string(nqerrno != 0 ? static_cast<int>(nqerrno) : -1);
        return "0";
    });
    return out.empty() ? -1 : std::stoi(out);
}

}  // namespace testutil
