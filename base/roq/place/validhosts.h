// The check of the host and cluster names of a host-selection request
// (placement, load and host information requests).
//
// Main thread only.
#pragma once

struct clusterNode;
struct hostNode;

// Cluster status bits that validHosts sets for the host selection that
// follows it in the same request.
enum {
    CLUST_STAT_ELIGIBLE = 0x200000,  // the request may use the cluster
    CLUST_STAT_WHOLE = 0x400000,     // the request named the cluster itself
};
// validHosts options.
enum {
    VH_OPT_LOCAL_ONLY = 0x20,       // only the local cluster
    VH_OPT_ALL_ELIGIBLE = 0x80,     // every usable cluster is eligible
    VH_OPT_ACCEPTING = 0x200,       // only clusters that accept work from this one
    VH_OPT_COMPLETE = 0x400,        // only clusters with a complete entry
    VH_OPT_KEEP_REMOVING = 0x8000,  // a host being removed still counts
};
// names[0] is the requesting host; the others host names, "host@cluster"
// or cluster names.  1 when every name is valid, else 0;
// *wholeClusterNamed is 1 when a name was a cluster's own.
int validHosts(char** names, int count, char* wholeClusterNamed, int options);
// A server or client host of the cluster by a name that may carry
// "@cluster"; the name is unchanged afterwards.  Null when absent.
hostNode* findServerNodeByQualifiedName(clusterNode* cluster, char* name);
hostNode* findClientNodeByQualifiedName(clusterNode* cluster, char* name);
