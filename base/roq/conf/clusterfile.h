// The cluster file of the local cluster: finding which cluster the local
// host belongs to, and reading that cluster's file (administrators,
// parameters, hosts, resource maps, remote clusters) into the cluster and
// host records, with its checksum and the hand-over of its lines to live
// reconfiguration.  A master candidate runs setMyClusterName and then
// readCluster at start-up, after the shared file.
//
// Configuration problems are logged with the file and line and set
// confCheckResult to -2; the failures listed below stop the daemon through
// ExitOnLogoff.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <cstdio>

struct clusterNode;

// The local cluster's name: a heap copy (at most 39 characters, as
// cluster names are) set by setMyClusterName; null before.
extern char* myClusterName;

// Opens the cluster file of a cluster for reading: "nqx.cluster.<name>" in
// the live configuration directory (NQX_LIVE_CONFDIR), else
// "zeb.cluster.<name>" in ZEB_CONFDIR, else "nqx.cluster.<name>" in
// NQX_CONFDIR.  On success path (at least PATH_MAX bytes) holds the path
// opened and kind (5 bytes, when given) "nqx" or "zeb".  Null when none
// opens, with path holding the last path tried ("" for none) and errno its
// failure; a failure other than a missing file is logged.
FILE* openClusterFile(const char* clusterName, char* path, char* kind);

// Finds the cluster whose cluster file lists the local host in a Host
// section (clusters in list order; a host listed by two clusters stays in
// the first, the second listing is an error) and sets myClusterName.  Ends
// the daemon when no cluster file lists it.
void setMyClusterName();
// Reads the local cluster's file and finishes the local cluster and host
// records.  0; -1 only in check mode when the local host is not in the
// file.  Every other fatal problem ends the daemon.
int readCluster(int checkMode);

// The cluster's configuration checksum (checkSum), which daemons compare
// before they believe one another's load and announcements, is this
// layer's: the cluster file's sum, changed by every host refused while the
// hosts are read (the Host section, the host cache file, a dynamic host),
// or on a host that took its configuration from the master, the master's.
// A refused host adds the first character of its name, as a signed
// character, to the sum.
void countRefusedHostInCheckSum(clusterNode* cluster, const char* hostName);
// A slave's copy of the master's checksum, taken with its configuration.
void takeMasterCheckSum(clusterNode* cluster, uint16_t sum);
// Opens the cluster's file, hands its lines to live reconfiguration, sums
// it and reads its sections.  0 when no section failed, the file has
// server hosts and an administrator section was read; -1 otherwise.
int readCluster2(clusterNode* cluster);
// Beside a warning that a sender's configuration checksum differs from this
// host's: the cluster file this host read (or that it took the master's
// configuration), both checksums and what to change, at LOG_WARNING.
void logOtherConfigurationFix(const char* fn, const char* sender, unsigned theirs, unsigned mine);

// Tests only: forgets the local cluster's name and the kind of file read.
void resetClusterFile_();
