// Tests and benchmarks only: a local cluster of many server hosts made
// directly as records (no configuration files, no name service), each with
// a long run-window text, busy thresholds and many resources, and name
// tables with that many resource names.
#pragma once

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/restable.h"
#include "util/hashtab.h"

namespace testutil {

class FakeCluster {
  public:
    // hosts servers named fakeNNNNN with windowChars-character run windows
    // and nRes resources each (every other one set).
    FakeCluster(int hosts, int nRes, int windowChars) {
        savedCluster_ = myClusterPtr;
        savedShort_ = shortInfo;
        savedNumIndx_ = allInfo.numIndx;
        if (allInfo.numIndx == 0)
            allInfoForTest_().numIndx = 11;
        for (int i = 0; i < nRes; i++)
            resNames_.push_back("res" + std::to_string(i));
        for (std::string& n : resNames_)
            resPtrs_.push_back(n.data());
        shortInfo.nRes = nRes;
        shortInfo.resName = resPtrs_.data();
        cluster_.clusterName = const_cast<char*>("fake");
        const int words = nRes / 32 + 1;
        std::string window;
        while (static_cast<int>(window.size()) + 12 <= windowChars)
            window += "8:00-17:30 ";
        nodes_.resize(static_cast<size_t>(hosts));
        names_.resize(static_cast<size_t>(hosts));
        windows_.assign(static_cast<size_t>(hosts), window);
        thresholds_.assign(static_cast<size_t>(hosts),
                           std::vector<float>(static_cast<size_t>(allInfo.numIndx), 1.5f));
        bits_.assign(static_cast<size_t>(hosts),
                     std::vector<uint32_t>(static_cast<size_t>(words), 0x55555555u));
        excl_.assign(static_cast<size_t>(hosts),
                     std::vector<uint32_t>(static_cast<size_t>(words), 0));
        for (int i = 0; i < hosts; i++) {
            hostNode& h = nodes_[static_cast<size_t>(i)];
            char name[32];
            snprintf(name, sizeof name, "fake%05d", i);
            names_[static_cast<size_t>(i)] = name;
            h.hostName = names_[static_cast<size_t>(i)].data();
            h.hostNo = i;
            h.infoValid = 1;
            h.statInfo.maxCpus = 2;
            h.statInfo.cores_per_proc = 4;
            h.statInfo.threads_per_core = 2;
            h.statInfo.maxMem = 64000;
            h.statInfo.maxSwap = 8000;
            h.statInfo.maxTmp = 100000;
            h.statInfo.nDisks = 2;
            h.runWindow.windows = windows_[static_cast<size_t>(i)].data();
            h.busyThreshold = thresholds_[static_cast<size_t>(i)].data();
            h.resBitMaps = bits_[static_cast<size_t>(i)].data();
            h.DResBitMaps = excl_[static_cast<size_t>(i)].data();
            h.resBitWords = words;
            h.hostFlags = HFLAG_SERVER;
            h.nextPtr = i + 1 < hosts ? &nodes_[static_cast<size_t>(i) + 1] : nullptr;
        }
        cluster_.hostList = hosts > 0 ? nodes_.data() : nullptr;
        // Lookups by name go through the cluster's hash.
        h_initTab(&cluster_.hostHash, hosts > 0 ? hosts : 1);
        for (hostNode& h : nodes_) {
            int isNew = 0;
            h_addEnt_(&cluster_.hostHash, h.hostName, &isNew)->value = &h;
        }
        setMyClusterForTest_(&cluster_);
    }
    ~FakeCluster() {
        h_freeTab_(&cluster_.hostHash, H_KEEP_VALUES);
        setMyClusterForTest_(savedCluster_);
        shortInfo = savedShort_;
        allInfoForTest_().numIndx = savedNumIndx_;
    }
    FakeCluster(const FakeCluster&) = delete;
    FakeCluster& operator=(const FakeCluster&) = delete;
    hostNode* host(int i) { return &nodes_[static_cast<size_t>(i)]; }

  private:
    clusterNode cluster_ = {};
    clusterNode* savedCluster_;
    struct shortInfo savedShort_;
    int savedNumIndx_;
    std::vector<hostNode> nodes_;
    std::vector<std::string> names_, windows_, resNames_;
    std::vector<char*> resPtrs_;
    std::vector<std::vector<float>> thresholds_;
    std::vector<std::vector<uint32_t>> bits_, excl_;
};

}  // namespace testutil
