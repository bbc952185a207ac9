// Tests only: checks on a namespace cluster of real daemons that the daemon
// tests of several files share.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/roq/conf/hostrec.h"
#include "base/roq/core/testsupport/claimbody.h"
#include "base/roq/core/testsupport/sendfrom.h"
#include "msg/hostquery.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"
#include "tests/support/nsclient.h"
#include "tests/support/nscluster.h"
#include "tests/support/shortintervals.h"
#include "tests/support/testutil.h"
#include "tests/support/udpclient.h"

namespace testutil {

// Each error line a host logs fails the test.
inline void failOnLogErrors(NsCluster& c) {
    c.failOnLogErrors([](const std::string& line) { ADD_FAILURE() << line; });
}

// Every node in nodes names master through its library.
inline bool allName(NsCluster& c, const std::vector<int>& nodes, const std::string& master) {
    for (int i : nodes)
        if (clientMaster(c, i) != master)
            return false;
    return true;
}

// Starts the first n nodes in order and waits until they name rqnode1
// (what was logged about the nodes not started yet is allowed then, see
// NsCluster::allowStartProbeFailures).
inline void startFirst(NsCluster& c, int n) {
    failOnLogErrors(c);
    std::vector<int> nodes;
    for (int i = 0; i < n; i++) {
        ASSERT_TRUE(c.startServing(i)) << c.node(i).name;
        nodes.push_back(i);
    }
    ASSERT_GE(NsCluster::waitUntil(kStartMs, [&] { return allName(c, nodes, "rqnode1"); }), 0)
        << c.logs();
    c.allowStartProbeFailures();
}

// Node i joins at run time (the cluster file leaves it out), and the
// master's host cache directory (ZEB_WORKDIR) is there for its join; then
// the first node starts and takes over.  Fails the test when it cannot.
inline void startWithJoiningHost(NsCluster& c, int i) {
    c.makeDynamic(i);
    const std::string work = c.confDir() + "/work";
    ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
    c.addConfLines("ZEB_WORKDIR=" + work + "\n");
    ASSERT_TRUE(c.startServing(0));
    ASSERT_GE(NsCluster::waitUntil(kStartMs, [&] { return c.masterSeenBy(0) == "rqnode1"; }), 0)
        << c.logs();
}

// A request from node from's host, from its address and a reserved port
// as its daemon sends them, to node to's daemon: the answer's code, 0 when
// none came within 5 s (scaled with the machine), -1 when the socket could
// not be had.
inline int askFromReserved(NsCluster& c, int from, int to, int code,
                           const std::vector<char>& body) {
    const std::string answer = NsCluster::inNetnsText(c.node(from).ns, [&]() -> std::string {
        auto client = UdpClient::reserved(c.node(from).addr.c_str());
        if (client == nullptr)
            return "-1";
        client->send(code, c.node(to).addr.c_str(), static_cast<uint16_t>(c.port()), 34, body);
        for (Deadline d(scaled(std::chrono::milliseconds(5000))); !d.passed();) {
            if (auto r = client->reply())
                if (r->hdr.refCode == 4242)
                    return std::to_string(r->hdr.opCode);
            usleep(5000);
        }
        return "0";
    });
    return answer.empty() ? -1 : std::stoi(answer);
}

// What node asker's host-information request (its master answers) says of
// host: its isServer value (0 client, 1 configured server, 2 dynamic
// server), -1 when the reply does not name it, or the negated library
// error.
inline int serverKindSeenBy(NsCluster& c, int asker, const std::string& host) {
    const std::string out = c.onNode(asker, [&]() -> std::string {
        std::string name = host;
        char* names[] = {&name[0]};
        int count = 0;
        nqHostInfo* h = nq_gethostinfo(nullptr, &count, names, 1, 0);
        if (h == nullptr)
            return std::to_string(-(nqerrno != 0 ? static_cast<int>(nqerrno) : 1000));
        for (int k = 0; k < count; k++)
            if (host == h[k].hostName)
                return std::to_string(static_cast<int>(h[k].isServer));
        return "-1";
    });
    return out.empty() ? -2000 : std::stoi(out);
}

// Node dyn's join, as its daemon sends it (its own name, model X64, type
// NTX64), to node to's daemon: the answer's code as askFromReserved gives
// it.
inline int joinAsDynamic(NsCluster& c, int dyn, int to) {
    std::string name = c.node(dyn).name;
    std::string k0 = "model", k1 = "type", k2 = "server", v0 = "X64", v1 = "NTX64", v2 = "1";
    char* keys[] = {&k0[0], &k1[0], &k2[0]};
    char* values[] = {&v0[0], &v1[0], &v2[0]};
    hostAddReq req = {&name[0], 3, keys, values};
    return askFromReserved(c, dyn, to, ROQ_ADD_HOST, encodeWithHeader([&](XDR* x, ZEBHeader*) {
                               return xdr_hostAddReq(x, &req);
                           }));
}

// Node dyn leaves: its own removal request, to node to's daemon, on a
// connection from a reserved port (a datagram's source proves nothing):
// the answer's code, -1 when none came.
inline int leaveAsDynamic(NsCluster& c, int dyn, int to) {
    std::string name = c.node(dyn).name;
    char* p = &name[0];
    const std::vector<char> body =
        authThen([&](XDR* x, ZEBHeader*) { return xdr_hostRemoveReq(x, &p); });
    const std::string answer = NsCluster::inNetnsText(c.node(dyn).ns, [&] {
        return sendFrom(c.node(dyn).addr, RESERVED_PORT, false, true, c.node(to).addr, c.port(),
                        ROQ_DYN_REMOVE_HOST, body, static_cast<int>(scaledMs(5000)));
    });
    return answer.empty() ? -1 : atoi(answer.c_str());
}

// Node asker's load request lists host as available (it reports).
inline bool reportsTo(NsCluster& c, int asker, const std::string& host) {
    const ClientLoad load = clientLoad(c, asker, "", 8);
    const ClientLoadRow* r = load.row(host);
    return r != nullptr && (r->status & HOST_STAT_UNAVAIL) == 0;
}

}  // namespace testutil
