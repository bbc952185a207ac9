// The kept answers of the cluster query calls; shared by their files only.
#pragma once

#include "msg/clusquery.h"
#include "msg/records_cluster.h"
#include "msg/records_shared.h"

struct clusQueryState {
    char clusterName[NQ_CLUSTER_NAME_LEN] = {};  // empty until known
    char masterName[NQ_HOST_NAME_LEN] = {};      // the last master found
    masterInfo master = {};                      // the last masterInfo decoded
    clusterList list = {0, nullptr};             // the cluster names
    bool listFetched = false;
    shortInfo nameTables = {};  // of the last cluster-information reply
    clusterInfoReply reply = {0, nullptr, nullptr};
    nqClusterInfo* result = nullptr;  // the last nq_clusterinfo array
    int resultCount = 0;
};

clusQueryState& clusQuery();

// Frees the last nq_clusterinfo array and what it owns.
void freeClusterInfoResult_();
