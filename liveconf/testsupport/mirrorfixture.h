// Tests only: a cluster file in a temporary directory mirrored as the
// daemon mirrors it, with a live directory beside it, and a resolver that
// knows node01 to node09 (n1 is another name of node01).
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>

#include <cstring>
#include <string>

#include "liveconf/linelisten.h"
#include "liveconf/livereq.h"
#include "liveconf/mirror.h"
#include "liveconf/persist.h"
#include "liveconf/roqinit.h"
#include "msg/namecache.h"
#include "tests/support/testutil.h"

namespace testutil {

inline int nodeResolver(const char* name, int family, nsAnswer* out) {
    if (family != AF_INET && family != AF_UNSPEC)
        return EAI_NONAME;
    std::string n = name;
    if (n == "n1")
        n = "node01";
    if (n.size() != 6 || n.compare(0, 5, "node0") != 0 || n[5] < '1' || n[5] > '9')
        return EAI_NONAME;
    out->canonName = n;
    struct sockaddr_storage ss = {};
    auto* sin = reinterpret_cast<struct sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    sin->sin_addr.s_addr = htonl(0x0a010000u + static_cast<uint32_t>(n[5] - '0'));
    out->addrs.push_back(ss);
    return 0;
}

class MirrorFixture : public ::testing::Test {
  protected:
    void SetUp() override {
        LiC_resetLineLists_();
        ns_setResolver_(nodeResolver);
        live_ = dir_.path() + "/live";
        path_ = dir_.file("nqx.cluster.c1");
    }
    void TearDown() override {
        LiC_resetLineLists_();
        ns_setResolver_(nullptr);
        ns_resetCache_();
    }
    // Writes the cluster file and mirrors it as the reader does.
    void mirror(const std::string& text, bool withLive = true) {
        writeFile(path_, text);
        LiC_setLiveClusterPath(path_.c_str());
        LiC_roqInit(withLive ? live_.c_str() : nullptr, 1, 0, "nqx.cluster.c1");
        feed(text);
    }
    static void feed(const std::string& text) {
        size_t start = 0;
        while (start < text.size()) {
            size_t nl = text.find('\n', start);
            size_t end = nl == std::string::npos ? text.size() : nl;
            LiC_lineListenerFunc(LIC_CLUSTER_LINE_LIST, text.substr(start, end - start).c_str(), 1);
            start = end + 1;
        }
        LiC_lineListenerEnd(LIC_CLUSTER_LINE_LIST);
    }
    static std::string rendered() {
        LiC_lineList* l = LiC_getLineList(LIC_CLUSTER_LINE_LIST);
        return l ? LiC_renderLineList(*l) : "<no list>";
    }
    // Applies a create of a host through the dispatcher; keys as pairs.
    static int createHost(const std::string& identity,
                          const std::vector<std::pair<std::string, std::string>>& pairs) {
        static const char* const kKeys[] = {"hostname", "model", "type", "server",   "r1m",
                                            "mem",      "swp",   "tmp",  "resources"};
        confKey keys[10] = {};
        for (int i = 0; i < 9; i++) {
            keys[i].key = kKeys[i];
            keys[i].position = i;
        }
        liveconfigReq req;
        req.action = LIC_ACTION_CREATE;
        req.objectType = LIC_OBJECT_HOST;
        req.identity = identity;
        for (auto& [k, v] : pairs) {
            for (int i = 0; i < 9; i++)
                if (k == kKeys[i]) {
                    free(keys[i].value);
                    keys[i].value = strdup(v == "-" ? "" : v.c_str());
                }
        }
        LiC_recordReq(&req);
        int rc = LiC_confMappingReq(keys, 9, &req, 0, 1);
        for (int i = 0; i < 9; i++)
            free(keys[i].value);
        return rc;
    }

    TempDir dir_;
    std::string live_, path_;
};

}  // namespace testutil
