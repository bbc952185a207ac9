// The host cache file: the master's memory of the dynamic hosts of its
// cluster, one line per host, so that a master that starts, or a candidate
// that takes over, knows them before they report again.
//
// The file is "<ZEB_WORKDIR>/roq/hostcache", or without ZEB_WORKDIR (and
// with the orchestration layer off) "<NQB_SHAREDIR>/<cluster>/logdir/
// hostcache".  Layout: the keyword line
//   "HOSTNAME  MODEL   TYPE    RESOURCES       IPADDRESS     JOINTIME"
// then one line per host, "name\tmodel\ttype\t(resources)\taddress\tjoin
// time", "!" for no model or type, "-" for no address, at most 512
// characters.  Files of the older layout (no JOINTIME) are converted when
// read.
//
// Every change rewrites the whole file through a temporary file in the same
// directory, flushed and renamed over it: a failure leaves the old file
// whole.  Signal 14 is blocked while the file is opened or rewritten.
//
// Main thread only.
#pragma once

#include <sys/socket.h>

#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

struct clusterNode;

// The first line of the file, with its line feed.
extern const char kHostCacheHeader[];
// The longest host line, line feed included.
enum { HOST_CACHE_LINE_MAX = 512 };

// The file's path, or "" when there is none (logged); a static buffer.  A
// path once found is kept.
const char* getHostCacheFileName();
// The setting the host cache file's place comes from, as the operator
// changes it: which key, its value and the parameter file.
std::string hostCacheSetting();
// What mends a directory dir the master could not make (its mkdir failed
// with err) in the directory above it: create that one when it is not
// there, a writable mount for a read-only file system, space, or
// permissions; "or set ..." closes each.
std::string hostCacheDirRemedy(int err, const std::string& dir);
// Opens the file for appending (append 1) or reading (0), creating its
// directory (one level) and the file with its first line when it does not
// exist.  Null after logging.
FILE* openHostCacheFile(int append);
// Adds the host's line: name (the argument, never a HOSTNAME pair), the
// "model" and "type" pairs, the resources column made from the "resource"
// and "resourcemap" pairs, addr as text when flags hold HFLAG_ADDR_GIVEN,
// the join time.  Values refused by checkJoinValues and over-long lines are
// not written.  1, or 0 after logging.
int addHostToCacheFile(const char* hostName, const struct sockaddr* addr, int n, char** keys,
                       char** values, int flags, time_t joinTime);
// Rewrites the file without the lines of the host (every one of them); the
// first line always stays.  1, or 0 after logging (file unchanged).
int removeHostFromCacheFile(const char* hostName);
// The host names of the file's lines into *names; -1 when there is no
// file or it cannot be read (nothing logged for a missing one).
int hostCacheFileNames(std::vector<std::string>* names);
// The join time of the file's line for hostName (the exact name, any
// case; the latest when it has several): 1 with *joinTime set, 0 when no
// line of a join time names it, -1 when there is no file or it cannot be
// read.
int hostCacheJoinTime(const char* hostName, time_t* joinTime);
// How readHostCache re-adds the file's hosts to the cluster.
enum class hostCacheRead {
    // At start-up, through addHost; the hosts the cluster file configures
    // are collected for purgeConfiguredCacheHosts.
    atStart,
    // On a new master, through dynamicAddHost.
    newMaster,
    // As newMaster, passing over the lines of dynamic hosts held already
    // under the same join and not marked removed (their records, and so
    // their inactivity counts, stay as they are).
    keepHeld,
};
// Re-adds the hosts of the file to the cluster, as how says.  0, or -1
// when there is no file, its keyword line is bad or a resource map cannot
// be queued or added.
int readHostCache(clusterNode* cluster, hostCacheRead how);
// Removes the collected hosts' lines from the file when remove is set (the
// first master candidate), and forgets them in every case.
void purgeConfiguredCacheHosts(int remove);
// The factor by which the configuration file opener stretches its retry
// wait: (sum of the local host name's character codes) % 122, raised by 65
// when below 65, divided by 90.
float confRetryFactor();

// Tests only: forgets the kept path and the collected names.
void resetHostCache_();
