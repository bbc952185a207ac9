// The helpers that start-up calls: the version check, the paging
// smoothing factor, the local resources with the harvesting checks, the
// execution-user check, the data-manager candidate test, and the
// configuration of a master candidate (initAndConfig).
//
// Main thread, during start-up.
#pragma once

#include <string>
#include <vector>

struct tclNqInfo;

// Compares the version text with the daemon's 3.4.0; a newer version logs
// and ends the daemon.
void checkZebVersion(const char* version);
// 1 when at most one harvesting resource is configured, else 0.
int checkHarvestConflict();
// 1 when the local host carries a "gpu_topology" value.
int hasGpuTopologyResource();
// The (name, value) pairs of ZEB_LOCAL_RESOURCES, then ("HOSTNAME", the
// local host) and ("server", "1").  0, or -1 after logging.
int parseLocalResources(std::vector<std::string>* names, std::vector<std::string>* values);
// The execution-user check (with debug level 0 only): outside the
// simplified workload execution mode a console daemon without a virtual
// host name ("-m" or VIRTUAL_HOSTNAME) must run as root, the account that
// stands for the service account here; in simplified mode the daemon must
// run as root or as the cluster's one administrator.  Returns, or ends the
// daemon.  asCheck: a check (-C) makes the checks of the start it stands
// for, whatever its own debug level, logs what it finds and returns; what it
// cannot judge (the account of a virtual host's or a service's start) it
// says.
void checkExecutionUser(bool asCheck = false);
// Always 0 on this system.
int getIsSTOWDCandidate();
// Configures a master candidate: load-index table, shared and cluster
// files, sockets (unless RECONFIG_CHECK is set), evaluator, channel table,
// the lock state carried over a re-execution; then roqConfigured = 1.
// Returns, or ends the daemon.
void initAndConfig(int checkFlag, int* readLoadFlag);
