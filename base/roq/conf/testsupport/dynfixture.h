// Tests only: the cluster "c1" of the host fixture with a static numeric
// resource besides the Boolean ones, the host cache file under a temporary
// ZEB_WORKDIR, and helpers for join requests given as (key, value) pairs.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "base/roq/conf/dynhost.h"
#include "base/roq/conf/hostcache.h"
#include "base/roq/conf/ownedflags.h"
#include "base/roq/conf/resmapsect.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/conf/testsupport/hostfixture.h"

namespace testutil {

// A join request's pairs, kept alive as the char** arrays the calls take.
struct Pairs {
    std::vector<std::string> k, v;
    std::vector<char*> kp, vp;
    Pairs(std::initializer_list<std::pair<const char*, const char*>> list) {
        for (const auto& p : list) {
            k.emplace_back(p.first);
            v.emplace_back(p.second);
        }
        for (size_t i = 0; i < k.size(); i++) {
            kp.push_back(&k[i][0]);
            vp.push_back(&v[i][0]);
        }
    }
    int n() const { return static_cast<int>(k.size()); }
    char** keys() { return kp.empty() ? nullptr : kp.data(); }
    char** values() { return vp.empty() ? nullptr : vp.data(); }
};

class DynFixture : public HostFixture {
  protected:
    void SetUp() override {
        SharedFileFixture::SetUp();
        forwardMap() = {
            {"hosta", {"10.0.0.1"}}, {"hostb", {"10.0.0.2"}}, {"hostc", {"10.0.0.3"}},
            {"hostd", {"10.0.0.4"}}, {"h1", {"10.0.0.100"}},
        };
        reverseMap() = {{"10.0.0.1", "hosta"},
                        {"10.0.0.2", "hostb"},
                        {"10.0.0.3", "hostc"},
                        {"10.0.0.4", "hostd"}};
        ns_setResolver_(mapResolver);
        ns_setReverseResolver_(mapReverse);
        ASSERT_NO_FATAL_FAILURE(readSharedOfC1("licenses Numeric - Y (Licences)\n"));
        roqSettingsForTest_().clusterParams.exchIntvl = 15.0f;
        setNq(NQP_ZEB_WORKDIR, dir_.file("work").c_str());
        mkdir(dir_.file("work").c_str(), 0755);
    }
    void TearDown() override {
        setNq(NQP_ZEB_WORKDIR, nullptr);
        setNq(NQP_NQB_SHAREDIR, nullptr);
        setRoq(RQP_ZEB_DYNAMIC_HOST_UPDATE_CLUSTER_FILE, nullptr);
        storeMasterMe(0);
        resetHostCache_();
        resetDynamicHosts_();
        resetSharedResources_();
        resetResourceMapSection_();
        HostFixture::TearDown();
    }
    std::string cachePath() const { return dir_.file("work") + "/roq/hostcache"; }
    std::string cacheText() const { return exists(cachePath()) ? readFile(cachePath()) : ""; }
    void writeCache(const std::string& text) {
        mkdir((dir_.file("work") + "/roq").c_str(), 0755);
        writeFile(cachePath(), text);
    }
    // A join as the add-host handler makes it.
    hostNode* join(const char* name, Pairs& p, const char* addr = nullptr, time_t when = 2000,
                   int* out = nullptr) {
        sockaddr_storage ss = addr ? v4(addr) : sockaddr_storage{};
        int dummy = 0;
        return dynamicAddHost(name, nullptr, addr ? sa(ss) : nullptr, p.n(), p.keys(), p.values(),
                              out ? out : &dummy, 0, when);
    }
};

}  // namespace testutil
