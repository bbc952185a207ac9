// This layer's own writers of the local cluster and host (clusterrec.h shows
// them read-only): the readers of the cluster files and a host's removal call
// them.  No other layer calls them (README's Owned writers table, checked by
// scripts/layercheck.sh).
#pragma once

struct clusterNode;
struct hostNode;

void storeMyCluster(clusterNode* cluster);
void storeMyHost(hostNode* host);
