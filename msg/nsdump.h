// The name-cache dump: what the name-service cache knows about one host or
// about every host, written to the log or appended to a file, for the
// daemon's debug request; and the element-by-element logging of address
// lists that the cache's trace messages use.  Every message goes to the
// cache's log callback: errors at level 3, trace at level 7.
//
// Thread-safety: the dumps take the cache's lock while they read it.
#pragma once

#include <cstddef>

struct addrinfo;

// The host name that asks for the whole cache.
#define NS_ALL_HOSTS "ALL_HOSTS"

// Dumps the cache's knowledge of host (its short-name key), or of every
// key for "ALL_HOSTS", to the log (a null or empty path) or appended to the
// file at path.  0, or -1 (empty host, unknown key, empty cache, a write
// that failed).
int ns_logHostCache(const char* host, const char* path);
// Dumps every key: 0 when every key was written, else -1.
int logAllHostCache(const char* path);
// Dumps one key's host list (an nsHostList of the cache) with a title kind
// (0 none, 1 one host, 2 all hosts): 0, or -1.  A list without any entry
// that carries addresses with a canonical name writes nothing and gives 0.
int logOneHostCache(const void* hostList, const char* key, const char* path, int titleKind);
// Logs the list element by element at level, after the heading when given,
// under name (null: "dumpAddrinfo").
void dumpAddrinfo(const struct addrinfo* list, const char* name, int level, const char* heading);

// The capacity of a growing text of stringCat.
struct stringCatCap {
    size_t size;  // bytes allocated
};
// Appends at most n characters of text to the malloc'ed buffer (capacity in
// *cap), growing it by at least 64 bytes when needed; returns the buffer,
// which may have moved, or null (the buffer then released) when it cannot
// grow or an argument is null.
char* stringCat(char* buffer, const char* text, size_t n, stringCatCap* cap);
