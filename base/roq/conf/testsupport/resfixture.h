// Tests only: cluster "c1" whose shared file defines site resources of every
// kind the resource maps treat differently (static and dynamic, Numeric,
// String and Boolean), hosts hosta to hoste and a helper that adds servers
// and clients, and readers of cluster-file sections from a text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/roq/conf/resmapsect.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/conf/testsupport/hostfixture.h"

namespace testutil {

class ResFixture : public HostFixture {
  protected:
    void SetUp() override {
        SharedFileFixture::SetUp();
        forwardMap() = {
            {"hosta", {"10.0.0.1"}}, {"hostb", {"10.0.0.2"}}, {"hostc", {"10.0.0.3"}},
            {"hostd", {"10.0.0.4"}}, {"hoste", {"10.0.0.5"}}, {"node1", {"10.0.1.1"}},
            {"node2", {"10.0.1.2"}}, {"node3", {"10.0.1.3"}},
        };
        reverseMap().clear();
        ns_setResolver_(mapResolver);
        ASSERT_NO_FATAL_FAILURE(readSharedOfC1(
            "vnode Boolean - - (Virtual node)\n"
            "lic Numeric - N (Licences)\nscratch String - - (Scratch area)\n"
            "dyn1 Numeric 60 Y (First site index)\ndyn2 Numeric 60 N (Second site index)\n"
            "dyn3 Numeric 60 Y (Third site index)\nnet String 60 - (Network state)\n"));
        confCheckResult = 0;
    }
    void TearDown() override {
        resetSharedResources_();
        resetResourceMapSection_();
        HostFixture::TearDown();
    }

    // Adds a host of c1 (server 1, or 0 for a client).
    hostNode* addHostOf(const char* name, int server = 1, const char* type = "NTX64",
                        const char* model = "X64") {
        hostEntry e = {};
        snprintf(e.hostName, sizeof e.hostName, "%s", name);
        snprintf(e.hostType, sizeof e.hostType, "%s", type);
        snprintf(e.hostModel, sizeof e.hostModel, "%s", model);
        e.server = server;
        std::vector<float> thresholds(static_cast<size_t>(allInfo.numIndx), 1.0f);
        e.busyThreshold = thresholds.data();
        return addHost(cluster_, &e, nullptr, "nqx.cluster.c1", 1, nullptr, 0, 0, nullptr, 1000);
    }
    // Runs a cluster-file section reader over text (the lines after Begin).
    template <typename Reader>
    int read(Reader reader, const std::string& text) {
        return overSection(text, reader);
    }
    // A map row as the cluster file gives it.
    int mapRow(const char* name, const char* location, int fromFile = 1) {
        confKey* row = resourceMapKeys();
        row[0].value = strdup(name);
        row[1].value = location ? strdup(location) : nullptr;
        int line = 7;
        int rc = checkAndAddResourceMap(row, "nqx.cluster.c1", &line, fromFile);
        free(row);
        return rc;
    }
    // The host names of an instance, in order.
    static std::vector<std::string> names(const resourceInstance* inst) {
        std::vector<std::string> out;
        for (int i = 0; inst != nullptr && i < inst->nHosts; i++)
            out.emplace_back(inst->hosts[i]->hostName);
        return out;
    }
    static int flagsOf(const char* res) { return allInfo.resTable[findResTableNo(res)].flags; }
};

using Names = std::vector<std::string>;

}  // namespace testutil
