#include "msg/testsupport/nstest.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <strings.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>

#include "platform/clock.h"

namespace nstest {
namespace {

struct Script {
    std::string canon;
    std::vector<std::string> addrs;
    int error = 0;
};

std::mutex mu;
std::map<std::string, Script> scripts;
std::map<std::string, int> callCount;
std::vector<std::string> lines;

std::string lower(std::string s) {
    for (char& c : s)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return s;
}

const char* field(const Options& o, const char* key) {
    auto it = o.text.find(key);
    return it == o.text.end() ? nullptr : it->second.c_str();
}

}  // namespace

void script(const std::string& name, const std::string& canon,
            const std::vector<std::string>& addrs) {
    std::lock_guard<std::mutex> g(mu);
    scripts[lower(name)] = Script{canon, addrs, 0};
}

void scriptError(const std::string& name, int code) {
    std::lock_guard<std::mutex> g(mu);
    scripts[lower(name)] = Script{"", {}, code};
}

void forget() {
    std::lock_guard<std::mutex> g(mu);
    scripts.clear();
    callCount.clear();
    lines.clear();
}

int calls(const std::string& name) {
    std::lock_guard<std::mutex> g(mu);
    return callCount[lower(name)];
}

int resolver(const char* name, int, nsAnswer* out) {
    std::lock_guard<std::mutex> g(mu);
    std::string key = lower(name);
    callCount[key]++;
    auto it = scripts.find(key);
    if (it == scripts.end())
        return EAI_NONAME;
    if (it->second.error != 0)
        return it->second.error;
    out->canonName = it->second.canon;
    for (const std::string& a : it->second.addrs) {
        struct sockaddr_storage ss = {};
        if (a.find(':') != std::string::npos) {
            auto* sin6 = reinterpret_cast<struct sockaddr_in6*>(&ss);
            sin6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, a.c_str(), &sin6->sin6_addr);
        } else {
            auto* sin = reinterpret_cast<struct sockaddr_in*>(&ss);
            sin->sin_family = AF_INET;
            inet_pton(AF_INET, a.c_str(), &sin->sin_addr);
        }
        out->addrs.push_back(ss);
    }
    return 0;
}

void captureLog(int level, const char* text) {
    std::lock_guard<std::mutex> g(mu);
    lines.push_back(std::to_string(level) + " " + text);
}

std::vector<std::string> logLines() {
    std::lock_guard<std::mutex> g(mu);
    return lines;
}

bool logged(const std::string& part) {
    std::lock_guard<std::mutex> g(mu);
    return std::any_of(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(part) != std::string::npos; });
}

nsCacheOptions Options::build() const {
    nsCacheOptions o{};
    o.hostsDir = field(*this, "hostsDir");
    o.positiveTtl = field(*this, "pttl");
    o.negativeTtl = field(*this, "nttl");
    o.cacheDisable = field(*this, "disable");
    o.dhcpEnv = field(*this, "dhcp");
    o.stripDomains = field(*this, "strip");
    o.preferIPv6 = field(*this, "preferIPv6");
    o.preferredIpMask = field(*this, "mask");
    o.logFn = log ? captureLog : nullptr;
    o.debugMask = debugMask;
    o.cacheFileDir = field(*this, "cacheFileDir");
    o.regHostCache = field(*this, "regHosts");
    o.regFloatHosts = field(*this, "regFloat");
    return o;
}

void start(const Options& opts) {
    ns_resetCache_();
    ns_setResolver_(resolver);
    pfClockSet(1000000, 0);
    nsCacheOptions o = opts.build();
    ns_initCache_(&o);
}

void ListFree::operator()(struct addrinfo* l) const {
    ns_freeAddrinfo_(l);
}

List lookup(const char* name, int flags) {
    return List(ns_getAddrinfoByNameEx_(name, flags));
}

std::vector<std::string> addrs(const struct addrinfo* list) {
    std::vector<std::string> out;
    for (; list != nullptr; list = list->ai_next) {
        char buf[INET6_ADDRSTRLEN] = "";
        if (list->ai_addr == nullptr)
            out.push_back("-");
        else if (list->ai_family == AF_INET)
            out.push_back(inet_ntop(AF_INET,
                                    &reinterpret_cast<struct sockaddr_in*>(list->ai_addr)->sin_addr,
                                    buf, sizeof buf));
        else
            out.push_back(inet_ntop(
                AF_INET6, &reinterpret_cast<struct sockaddr_in6*>(list->ai_addr)->sin6_addr, buf,
                sizeof buf));
    }
    return out;
}

}  // namespace nstest
