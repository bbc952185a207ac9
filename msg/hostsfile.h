// The cluster's own hosts file, "hosts" in the hosts directory of the
// name-service cache: lines of an address (dotted IPv4, or IPv6 text while
// IPv6 addresses are enabled), the official name and aliases, "#" starting
// a comment.  Names may be range patterns (msg/hostrange.h).  The cache
// loads the file once into pinned entries; with the preload disabled the
// forward lookup reads it on every miss.  The reverse reader answers from an
// index of the addresses, read with the load and again when the file
// changes.
//
// Thread-safety: called with the name-service cache's lock held.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <string>
#include <vector>

struct addrinfo;

enum { HOSTSFILE_LINE_MAX = 1024 };

// Loads the file into the name cache once per process; nothing when the
// preload is disabled, no hosts directory is set or the file is unreadable.
void makeNameCacheFromNQXHostFile();
// The problems of the hosts file (an unreadable file, a line without a
// name, a word that is no address) reported since the start, as logged
// (the first 100).
const std::vector<std::string>& ns_hostsFileWarnings_();
// The path of the cluster's hosts file ("" when no hosts directory is set).
std::string ns_hostsFilePath_();
// A line of the hosts file that gives one of a set of names an address.
struct hostsFileNameLine {
    int line = 0;           // from 1
    std::string addr;       // as written
    std::string name;       // the name of the set it gives
    bool loopback = false;  // an address of 127/8, or ::1
};
// Every line of the file that gives one of names (any letter case, written
// out or through a range) an address, in file order, read afresh.
std::vector<hostsFileNameLine> ns_hostsFileLinesOf_(const std::vector<std::string>& names);
// Every line naming the host (by name, alias or range), chained in file
// order as a module-allocated list (release with ns_freeAddrinfo_), each
// element carrying the line's first name as canonical name; the first
// element whose canonical name matches moves to the front.  Null for none.
struct addrinfo* getAiFromNQXHostFileByName(const char* name);
// The same; with exact set a line counts only when one of its names is
// exactly the (normalised) name, never a domain-tolerant match.
struct addrinfo* getAiFromNQXHostFileByNameEx_(const char* name, int exact);
// The official name of the first line with the address (an IPv4 address
// equals its IPv4-mapped IPv6 form) into buf: 0, or -1.  Answered from an
// index of the file's addresses that the load builds and that is built
// again only when the file has changed (another file, size or time stamp).
int getNiFromNQXHostFileBySockaddr(const struct sockaddr* addr, char* buf, int size);
