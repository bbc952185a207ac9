// Fixtures of the name-service cache's tests: a scripted resolver that
// counts its calls, a log callback that keeps the cache's messages, and
// options built from plain strings.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "msg/namecache.h"

namespace nstest {

// The resolver answers name (any case) with the official name and the
// addresses (IPv4 or IPv6 text), or with the error code.
void script(const std::string& name, const std::string& canon,
            const std::vector<std::string>& addrs);
void scriptError(const std::string& name, int code);
// Forgets every script, call count and captured message.
void forget();
// Resolver calls for a name (any case) so far.
int calls(const std::string& name);
// The resolver to install with ns_setResolver_.
int resolver(const char* name, int family, nsAnswer* out);

// Messages the cache logged, "level text" each.
void captureLog(int level, const char* text);
std::vector<std::string> logLines();
bool logged(const std::string& part);

// Options of ns_initCache_ by field; an absent key is a null field.
struct Options {
    std::map<std::string, std::string> text;
    unsigned debugMask = 0;
    bool log = true;
    nsCacheOptions build() const;
};
// ns_resetCache_, the scripted resolver, a frozen clock, then ns_initCache_.
void start(const Options& opts);

// A list the cache handed out, freed with ns_freeAddrinfo_ when it goes.
struct ListFree {
    void operator()(struct addrinfo* l) const;
};
using List = std::unique_ptr<struct addrinfo, ListFree>;

// ns_getAddrinfoByNameEx_ of name with flags.
List lookup(const char* name, int flags = 0);

// The addresses of a list as text, in order.
std::vector<std::string> addrs(const struct addrinfo* list);

}  // namespace nstest
