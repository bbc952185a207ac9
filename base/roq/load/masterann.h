// The master's announcements to the hosts of its cluster.
//
// Main thread only.
#pragma once

struct clusterNode;
struct hostNode;

// spread 1: announce to the hosts, a share of them each pass (all 1: every
// host at once); spread 0: to the known master only.
void announceMaster(clusterNode* cluster, int spread, int all);
// One announcement to one host; mode 0 plain, 2 with the probe flag, 0x20 a
// query for the master's announcement.  0 or -1.
int announceMasterToHost(hostNode* host, int mode);
