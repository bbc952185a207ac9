// Tests and benchmarks only: one ordinary user of a namespace cluster's
// second host sending placements whose selects name ever new names, a
// name service of the test's own (ROQ_TEST_NAME_SERVICE) that knows them
// or is silent, and what is read of the master meanwhile: its resident
// memory, and the answers to its other clients' requests.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "base/roq/core/testsupport/placebody.h"
#include "msg/reqcode.h"
#include "tests/support/nscluster.h"
#include "tests/support/testutil.h"
#include "tests/support/udpclient.h"

namespace testutil {

// The master logs what is wrong only: a debug line for each of 100,000
// requests would be most of its work.
inline constexpr char kQuietLog[] = "NQX_LOG_MASK=LOG_WARNING\nNQX_DEBUG_ROQ=\"\"\n";

// The number on a line of a process's /proc status ("VmRSS:" and "VmHWM:"
// in kB, "Threads:"), -1 when it cannot be read.
inline long procStatusValue(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return atol(line.c_str() + key.size());
    return -1;
}

// The daemon's resident memory in kB, -1 when it cannot be read.
inline long rssKb(pid_t pid) {
    return procStatusValue(pid, "VmRSS:");
}

// One request from c and its answer's code within waitMs (scaled): -1
// when none came.
inline int askOnce(UdpClient& c, int code, const std::string& to, int port,
                   const std::vector<char>& body = {}, long waitMs = 5000) {
    c.send(code, to.c_str(), static_cast<uint16_t>(port), 34, body);
    for (Deadline d{std::chrono::milliseconds(waitMs)}; !d.passed();) {
        if (std::optional<DgramReply> r = c.reply()) {
            if (r->hdr.refCode == UdpClient::kRequestRef)
                return r->hdr.opCode;
            continue;
        }
        usleep(1000);
    }
    return -1;
}

// A placement asked by rqnode2 whose select is select (names of hosts
// outside the cluster).
inline std::vector<char> placementNaming(NsCluster& c, const std::string& select) {
    return placementBody("select[" + select + "]", c.node(1).name.c_str());
}

// Root's load query on the master's host: the master's own load.
inline std::vector<char> masterLoadQuery(NsCluster& c) {
    DecisionAsk load;
    load.names = {c.node(0).name};
    return decisionBody(load);
}

// The test's name service for n new names "u0.zz.example" ..
// "u<n-1>.zz.example": each with an address when answering, else none
// answered ever.
inline std::string newNamesService(bool answering, long n) {
    if (!answering)
        return "silent\n";
    std::string names;
    for (long i = 0; i < n; i++)
        names += "name u" + std::to_string(i) + ".zz.example 10.99." +
                 std::to_string(i / 250 % 250) + "." + std::to_string(i % 250 + 1) + "\n";
    return names;
}

// Starts the master and rqnode2's daemon, both asking the test's name
// service that file holds: false when either did not start.
inline bool startWithNameService(NsCluster& c, const std::string& file) {
    setenv("ROQ_TEST_NAME_SERVICE", file.c_str(), 1);
    const bool started = c.startServing(0) && c.startServing(1);
    unsetenv("ROQ_TEST_NAME_SERVICE");
    return started;
}

// n placements from an ordinary user (nobody) of rqnode2, the i-th naming
// "u<first + i>.<zone>", sent as fast as the master answers (up to 64
// unanswered), until stopFile exists when one is named: "answered K, A
// make it again" (A of the K answered "make it again": a name not yet
// known).
// Sent from a child forked in rqnode2's namespace (NsCluster::inNetnsText).
inline std::string userPlacements(NsCluster& c, long first, long n, const std::string& zone,
                                  const std::string& stopFile = "") {
    const std::string master = c.node(0).addr;
    const int port = c.port();
    return NsCluster::inNetnsText(c.node(1).ns, [&]() -> std::string {
        auto u = UdpClient::ownedBy(65534, 65534, c.node(1).addr.c_str());
        if (!u)
            return "cannot make nobody's socket";
        long sent = 0, got = 0, again = 0;
        while (sent < n && (stopFile.empty() || access(stopFile.c_str(), F_OK) != 0)) {
            const long batch = std::min(64L, n - sent);
            for (long b = 0; b < batch; b++) {
                const std::string name = "u" + std::to_string(first + sent + b) + "." + zone;
                u->send(ROQ_PLACEMENT, master.c_str(), static_cast<uint16_t>(port), 34,
                        placementNaming(c, "hname=='" + name + "'"));
            }
            sent += batch;
            for (Deadline d{std::chrono::milliseconds(500)}; got < sent && !d.passed();)
                if (std::optional<DgramReply> r = u->nextReply(50)) {
                    got++;
                    again += r->hdr.opCode == ROQE_BAD_HOST ? 1 : 0;
                }
        }
        return "answered " + std::to_string(got) + ", " + std::to_string(again) + " make it again";
    });
}

// K of userPlacements' "answered K, A make it again", -1 for any other
// text.
inline long answeredOf(const std::string& text) {
    return text.rfind("answered ", 0) == 0 ? atol(text.c_str() + 9) : -1;
}
// A of it, -1 for any other text.
inline long askedAgainOf(const std::string& text) {
    const size_t comma = text.find(", ");
    return answeredOf(text) >= 0 && comma != std::string::npos ? atol(text.c_str() + comma + 2)
                                                               : -1;
}

}  // namespace testutil
