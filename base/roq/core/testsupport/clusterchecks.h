// Tests only: checks on a namespace cluster of real daemons that the daemon
// tests of several files share.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "base/roq/conf/hostrec.h"
#include "base/roq/core/testsupport/claimbody.h"
#include "base/roq/core/testsupport/sendfrom.h"
#include "msg/hostquery.h"
#include "msg/rec_conf.h"
#include "msg/rec_hostinfo.h"
#include "msg/reqcode.h"
#include "tests/support/nsclient.h"
#include "tests/support/nscluster.h"
#include "tests/support/shortintervals.h"
#include "tests/support/testutil.h"
#include "tests/support/udpclient.h"

namespace testutil {

// Node i's daemon's own list: each host its ROQ_GET_ALLHOSTS reply names,
// as "name flags[,resource...]" lines, asked on a connection from a
// reserved port of its own host, which every daemon knows; "?" and the
// reason when no whole reply came.
inline std::string ownHostListText(NsCluster& c, int i) {
    return NsCluster::inNetnsText(c.node(i).ns, [&]() -> std::string {
        const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (fd < 0 || !testutil::sendfrom::bindSender(fd, c.node(i).addr, testutil::RESERVED_PORT))
            return "?bind";
        const linger reset = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        sockaddr_in to = {};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(c.port()));
        inet_pton(AF_INET, c.node(i).addr.c_str(), &to.sin_addr);
        const std::vector<char> req = testutil::UdpClient::request(ROQ_GET_ALLHOSTS, 34, {});
        if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 ||
            send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
            close(fd);
            return "?connect";
        }
        std::vector<char> in;
        std::string out = "?no whole reply";
        for (testutil::Deadline d(testutil::scaled(std::chrono::milliseconds(5000)));
             !d.passed();) {
            pollfd p = {fd, POLLIN, 0};
            char b[65536];
            ssize_t n = 0;
            if (poll(&p, 1, 100) > 0 && (n = recv(fd, b, sizeof b, 0)) <= 0)
                break;
            in.insert(in.end(), b, b + std::max<ssize_t>(n, 0));
            XDR x;
            xdrmem_create(&x, in.data(), static_cast<u_int>(in.size()), XDR_DECODE);
            ZEBHeader hdr;
            initZEBHeader_(&hdr);
            if (!xdr_ZEBHeader(&x, &hdr) ||
                in.size() < xdr_getpos(&x) + static_cast<size_t>(std::max(hdr.length, 0))) {
                xdr_destroy(&x);
                continue;
            }
            struct shortInfo tables = {};
            hostInfoRec rec = {};
            rec.nameTables = &tables;
            if (xdr_hostInfoRec(&x, &rec, &hdr)) {
                out.clear();
                for (int k = 0; k < rec.numHosts; k++) {
                    const hostInfoEnt& h = rec.hostMatrix[k];
                    std::string res;
                    for (int r = 0; r < tables.nRes && h.resBitMaps != nullptr; r++)
                        if (r / 32 < h.nRes && (h.resBitMaps[r / 32] & (1 << (r % 32))) != 0)
                            res += std::string(",") + tables.resName[r];
                    out += std::string(h.hostName) + " " + std::to_string(h.flags) +
                           (res.empty() ? "" : res) + "\n";
                }
                XDR f;
                xdrmem_create(&f, nullptr, 0, XDR_FREE);
                xdr_hostInfoRec(&f, &rec, &hdr);
                xdrmem_create(&f, nullptr, 0, XDR_FREE);
                xdr_shortInfo(&f, &tables);
            } else {
                out = "?undecodable";
            }
            xdr_destroy(&x);
            break;
        }
        close(fd);
        return out;
    });
}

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
// none came within waitMs (scaled with the machine), -1 when the socket
// could not be had.
inline int askFromReserved(NsCluster& c, int from, int to, int code, const std::vector<char>& body,
                           long waitMs = 5000) {
    const std::string answer = NsCluster::inNetnsText(c.node(from).ns, [&]() -> std::string {
        auto client = UdpClient::reserved(c.node(from).addr.c_str());
        if (client == nullptr)
            return "-1";
        client->send(code, c.node(to).addr.c_str(), static_cast<uint16_t>(c.port()), 34, body);
        for (Deadline d(scaled(std::chrono::milliseconds(waitMs))); !d.passed();) {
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
// it, waiting up to waitMs.
inline int joinAsDynamic(NsCluster& c, int dyn, int to, long waitMs = 5000) {
    std::string name = c.node(dyn).name;
    std::string k0 = "model", k1 = "type", k2 = "server", v0 = "X64", v1 = "NTX64", v2 = "1";
    char* keys[] = {&k0[0], &k1[0], &k2[0]};
    char* values[] = {&v0[0], &v1[0], &v2[0]};
    hostAddReq req = {&name[0], 3, keys, values};
    return askFromReserved(
        c, dyn, to, ROQ_ADD_HOST,
        encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_hostAddReq(x, &req); }), waitMs);
}

// Root of the hub's address from asks node 0 to add host name (model X64,
// type NTX64): the answer's code, asked again againMs after each "ask
// again" (its names are asked off the loop); -1 when none came within
// 20 s (scaled).
inline int joinFromHub(NsCluster& c, const std::string& from, const std::string& name,
                       int againMs) {
    std::string n = name;
    std::string k0 = "model", k1 = "type", v0 = "X64", v1 = "NTX64";
    char* keys[] = {&k0[0], &k1[0]};
    char* values[] = {&v0[0], &v1[0]};
    hostAddReq req = {&n[0], 2, keys, values};
    const std::vector<char> body =
        encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_hostAddReq(x, &req); });
    int code = -1;
    for (Deadline d{std::chrono::milliseconds(20000)}; !d.passed();) {
        const std::string answer = NsCluster::inNetnsText(c.hub(), [&]() -> std::string {
            return sendFrom(from, RESERVED_PORT, false, false, c.node(0).addr, c.port(),
                            ROQ_ADD_HOST, body, 5000);
        });
        code = answer.empty() ? -1 : atoi(answer.c_str());
        if (code != ROQE_BAD_HOST && code != -1)
            break;
        usleep(static_cast<useconds_t>(againMs) * 1000);
    }
    return code;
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
