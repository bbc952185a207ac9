// The slave-only start's fixture: a master list of three candidates, names
// that a scripted resolver knows (each maps to 10.2.0.<position + 1>), and
// the local host "slave1".
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "base/roq/conf/admins.h"
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/roqparams.h"
#include "msg/masterlist.h"
#include "msg/namecache.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"
#include "util/params.h"

namespace slavefixture {

// Names the resolver knows; each maps to 10.2.0.<position + 1>.
inline std::vector<std::string>& known() {
    static std::vector<std::string> names;
    return names;
}

inline int resolve(const char* name, int family, nsAnswer* out) {
    if (family != AF_INET && family != AF_UNSPEC)
        return EAI_NONAME;
    for (size_t i = 0; i < known().size(); i++) {
        if (known()[i] != name)
            continue;
        out->canonName = name;
        sockaddr_storage ss = {};
        auto* sin = reinterpret_cast<sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(0x0a020001u + static_cast<uint32_t>(i));
        out->addrs.push_back(ss);
        return 0;
    }
    return EAI_NONAME;
}

inline void setParam(configParam* table, int row, const char* value) {
    free(table[row].value);
    table[row].value = value ? strdup(value) : nullptr;
}

class SlaveStart : public ::testing::Test {
  protected:
    void SetUp() override {
        known() = {"m1", "m2", "m3", "slave1"};
        ns_setResolver_(resolve);
        setParam(nqParams, NQP_NQX_MASTER_LIST, "m1 m2 m3");
        setParam(nqParams, NQP_ZEB_MASTER_LIST, "m1 m2 m3");
        resetMasterList_();
        ASSERT_EQ(parseMasterList_(), 0);
        ASSERT_EQ(getMasterListCount_(), 3);
    }
    void TearDown() override {
        setParam(nqParams, NQP_NQX_MASTER_LIST, nullptr);
        setParam(nqParams, NQP_ZEB_MASTER_LIST, nullptr);
        setParam(roqParams, RQP_ZEB_ROQ_PORT, nullptr);
        resetMasterList_();
        resetClusterRecs_();
        resetAdmins_();
        ns_setResolver_(nullptr);
    }
    // The server list as (name, number) pairs.
    static std::vector<std::pair<std::string, int>> servers() {
        std::vector<std::pair<std::string, int>> out;
        for (hostNode* h = myClusterPtr->hostList; h; h = h->nextPtr)
            out.emplace_back(h->hostName, h->hostNo);
        return out;
    }
    static hostNode* byKey(const std::string& key) {
        hEnt* e = h_getEnt_(&myClusterPtr->hostHash, key.c_str());
        return e ? static_cast<hostNode*>(e->value) : nullptr;
    }

    testutil::LogCapture log_;
    testutil::EnvVar me_{"VIRTUAL_HOSTNAME", "slave1"};
};

}  // namespace slavefixture
