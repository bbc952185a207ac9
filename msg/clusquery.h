// The library's questions about the cluster: its name, the master's name,
// and the description of one or more clusters with their resources, host
// types, host models and administrators.  Each call sends one request
// through the client request path (msg/callroq.h) and keeps its answer in
// process-wide storage that the next call of the same kind replaces.
// Learning the master's name also tells the client request path where the
// master is.
//
// Thread-safety: process-wide state without a lock; one thread of a
// program calls these.
#pragma once

#include <cstdint>

#include "msg/records_cluster.h"

// One cluster as nq_clusterinfo returns it.
struct nqClusterInfo {
    char clusterName[NQ_CLUSTER_NAME_LEN];
    int status;  // as in clusterInfoEnt
    char masterName[NQ_HOST_NAME_LEN];
    char managerName[NQ_USER_NAME_LEN];
    int managerId;
    int numServers;
    int numClients;
    int nRes;
    char** resources;  // names inside the reply's name tables (not copies)
    int nTypes;
    char** hostTypes;  // the same
    int nModels;
    char** hostModels;  // the same
    int nAdmins;
    int* adminIds;  // copies
    char** admins;  // copies
    int clusterAttr;
    char description[NQ_CLUSTER_DESC_LEN];
    char authMethods[NQ_AUTH_METHOD_LEN];
    char authMethodInUse[NQ_AUTH_METHOD_LEN];
};

// Code ROQ_GET_CLUSNAME: the cluster's name into BUF (LEN bytes).  Code
// ROQ_GET_MASTINFO: the master's name (at most LEN - 1 characters), and the
// client's MASTER and TCP targets move to the master.  0 or -1 (nqerrno).
int getname_(int code, char* buf, int len);
// The cluster's name, asked once per process; null on failure.
const char* nq_getclustername();
// The master's name (a buffer of this module); null on failure.
const char* nq_getmastername();
// The clusters named (all for NUM 0) with their descriptions; the count
// into *COUNT when given.  The array and what it points to stay valid until
// the next call.  Null with nqerrno 3 (names missing), 51 (a name that is
// not a cluster's), or the request's error.
nqClusterInfo* nq_clusterinfo(const char* resReq, int* count, char** clusterNames, int num,
                              int options);
// 1 when NAME is one of the cluster names (the list is fetched once per
// process), 0 when not or null, -1 when the list cannot be fetched.
int isClusterName_(const char* name);

// The names whose bits are set among the first N bits of WORDS into a new
// array *OUT (null when none is set); N below 1 or no words: 0 and *OUT
// untouched.  The count, or -1 with nqerrno 23.
int resourceBitmapToNames_(char*** out, int n, const uint32_t* words, char** names);
// The names of the set bits 0..31 of MASK into a new array *OUT (null when
// none).  The count, or -1 with nqerrno 23.  The caller clears the bits of
// names that do not exist.
int maskToNames_(char*** out, uint32_t mask, char** names);
// Copies the administrators' ids and names of ENT into OUT.  0, or -1 with
// nqerrno 23 and nothing allocated.
int copyClusterAdmins_(nqClusterInfo* out, const clusterInfoEnt* ent);
// The result of nq_clusterinfo built from a decoded reply; the previous
// result is freed first.  Null with nqerrno 23 (or for an empty reply).
nqClusterInfo* clusterInfoToApi_(const clusterInfoReply* reply);

// Tests only: free every answer kept and forget the cluster name.
void resetClusQueryForTest_();
