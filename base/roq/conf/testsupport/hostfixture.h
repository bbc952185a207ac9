// Tests only: a cluster "c1" read from a small shared file, with scripted
// forward and reverse name answers that a test may change while it runs
// (hosts moving between addresses), and helpers to add hosts.
#pragma once

#include <arpa/inet.h>
#include <netdb.h>

#include <map>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/conf/testhooks.h"
#include "base/roq/conf/testsupport/sharedfixture.h"
#include "msg/masterlist.h"
#include "msg/nsreverse.h"

namespace testutil {

// name -> addresses (dotted text) and address -> name.
inline std::map<std::string, std::vector<std::string>>& forwardMap() {
    static std::map<std::string, std::vector<std::string>> m;
    return m;
}
inline std::map<std::string, std::string>& reverseMap() {
    static std::map<std::string, std::string> m;
    return m;
}

inline sockaddr_storage v4(const char* text) {
    sockaddr_storage ss = {};
    auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
    sin->sin_family = AF_INET;
    inet_pton(AF_INET, text, &sin->sin_addr);
    return ss;
}

// ::ffff:a.b.c.d
inline sockaddr_storage mapped(const char* text) {
    sockaddr_storage ss = {};
    auto* sin6 = reinterpret_cast<sockaddr_in6*>(&ss);
    sin6->sin6_family = AF_INET6;
    sin6->sin6_addr.s6_addr[10] = 0xff;
    sin6->sin6_addr.s6_addr[11] = 0xff;
    inet_pton(AF_INET, text, &sin6->sin6_addr.s6_addr[12]);
    return ss;
}

inline const sockaddr* sa(const sockaddr_storage& ss) {
    return reinterpret_cast<const sockaddr*>(&ss);
}

inline int mapResolver(const char* name, int family, nsAnswer* out) {
    (void)family;
    auto it = forwardMap().find(name);
    if (it == forwardMap().end() || it->second.empty())
        return EAI_NONAME;
    out->canonName = name;
    for (const std::string& a : it->second)
        out->addrs.push_back(v4(a.c_str()));
    return 0;
}

inline int mapReverse(const sockaddr* addr, char* buf, size_t size) {
    if (addr->sa_family != AF_INET)
        return EAI_NONAME;
    char text[64];
    inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, text, sizeof text);
    auto it = reverseMap().find(text);
    if (it == reverseMap().end())
        return EAI_NONAME;
    snprintf(buf, size, "%s", it->second.c_str());
    return 0;
}

class HostFixture : public SharedFileFixture {
  protected:
    void SetUp() override {
        SharedFileFixture::SetUp();
        forwardMap() = {
            {"hosta", {"10.0.0.1", "10.0.1.1"}},
            {"hostb", {"10.0.0.2"}},
            {"hostc", {"10.0.0.3"}},
            {"hostd", {"10.0.0.4"}},
            {"hoste", {"10.0.0.5"}},
            {"h1", {"10.0.0.100"}},
        };
        reverseMap() = {{"10.0.0.1", "hosta"}, {"10.0.1.1", "hosta"}, {"10.0.0.2", "hostb"},
                        {"10.0.0.3", "hostc"}, {"10.0.0.4", "hostd"}, {"10.0.0.5", "hoste"}};
        ns_setResolver_(mapResolver);
        ns_setReverseResolver_(mapReverse);
        ASSERT_NO_FATAL_FAILURE(
            readSharedOfC1("vrhost Boolean - - (VM server)\njobvm Boolean - - (Job VM)\n"
                           "define_ncpus_procs Boolean - - (procs)\n"
                           "define_ncpus_cores Boolean - - (cores)\n"));
        roqSettingsForTest_().clusterParams.exchIntvl = 15.0f;
    }
    void TearDown() override {
        forgetPeerHost();
        resetPeerLookups_();
        for (int row : {NQP_NQX_MASTER_LIST, NQP_ZEB_MASTER_LIST, NQP_ZEB_DHCP_ENV})
            setNq(row, nullptr);
        setRoq(RQP_ZEB_DISABLE_UNRESOLVABLE_HOST, nullptr);
        resetMasterList_();
        ns_setReverseResolver_(nullptr);
        SharedFileFixture::TearDown();
        ns_resetCache_();
    }

    // Reads a shared file of the types NTX64 and LINUX, the models X64 and
    // PC, the Boolean resources linux and fs followed by the Resource rows
    // moreResources, and cluster c1 served by hosta; c1 becomes the local
    // cluster.
    void readSharedOfC1(const std::string& moreResources) {
        write("nqx.shared",
              "Begin HostType\nTYPENAME\nNTX64\nLINUX\nEnd HostType\n"
              "Begin HostModel\nMODELNAME CPUFACTOR ARCHITECTURE\n"
              "X64 60 (EM64T_2400_IntelRXeon)\nPC 10 (x86_PC)\nEnd HostModel\n"
              "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
              "linux Boolean - - (Linux)\nfs Boolean - - (File server)\n" +
                  moreResources +
                  "End Resource\n"
                  "Begin Cluster\nCLUSTERNAME SERVERS\nc1 (hosta)\nEnd Cluster\n");
        ASSERT_EQ(readShared(), 0);
        reCheckRes();
        cluster_ = findClusterByName(clusterNodeList, "c1");
        ASSERT_NE(cluster_, nullptr);
        setMyClusterForTest_(cluster_);
    }

    // Reads the shared file of c1 afresh, as readSharedOfC1 does, over
    // tables emptied first: the resources are then those of that file
    // alone, with none of the fixture's own.
    void rereadSharedOfC1(const std::string& moreResources) {
        resetSharedFile_();
        resetClusterRecs_();
        resetHostTypes_();
        resetResTable_();
        resetLiTable_();
        initLiStruct();
        initResTable();
        ASSERT_NO_FATAL_FAILURE(readSharedOfC1(moreResources));
    }

    // A Host-section entry; the caller may change it before adding.
    struct Entry {
        hostEntry e = {};
        std::vector<std::string> res;
        std::vector<char*> ptrs;
        std::vector<float> thresholds;
        Entry(const char* name, int server, const char* model = "", const char* type = "",
              std::vector<std::string> resources = {})
            : res(std::move(resources)) {
            snprintf(e.hostName, sizeof e.hostName, "%s", name);
            snprintf(e.hostModel, sizeof e.hostModel, "%s", model);
            snprintf(e.hostType, sizeof e.hostType, "%s", type);
            e.server = server;
            e.nDisks = 2;
            e.rexPriority = 7;
            for (std::string& r : res)
                ptrs.push_back(r.data());
            e.nRes = static_cast<int>(ptrs.size());
            e.resList = ptrs.data();
            thresholds.assign(static_cast<size_t>(allInfo.numIndx), 1.5f);
            e.busyThreshold = thresholds.data();
        }
    };

    hostNode* add(Entry& entry, const char* window = nullptr, int line = 10, int* out = nullptr,
                  int options = 0) {
        return addHost(cluster_, &entry.e, window, "nqx.cluster.c1", line, out, options, 0, nullptr,
                       1000);
    }
    hostNode* addServer(const char* name, const char* window = nullptr) {
        Entry e(name, 1);
        return add(e, window);
    }
    // The name service's answers changed and the cache's lifetimes ran out.
    static void dnsChanged() { ns_setResolver_(mapResolver); }
    hostNode* byKey(hTab* tab, const std::string& key) {
        hEnt* ent = h_getEnt_(tab, key.c_str());
        return ent ? static_cast<hostNode*>(ent->value) : nullptr;
    }
    hostNode* byId(int no) { return findServerByNo(cluster_, no); }
    hostNode* byAddr(const char* text) {
        sockaddr_storage ss = v4(text);
        return byKey(&cluster_->addrHash, hostAddrKey(sa(ss)));
    }
    void setMasterList(const char* list) {
        setNq(NQP_NQX_MASTER_LIST, list);
        setNq(NQP_ZEB_MASTER_LIST, list);
        resetMasterList_();
        ASSERT_EQ(parseMasterList_(), 0);
    }

    clusterNode* cluster_ = nullptr;
};

}  // namespace testutil
