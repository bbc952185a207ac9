// Socket addresses: tests, setters, comparison, text and the family probes.
// Only AF_INET and AF_INET6 are understood; anything else is refused the
// same way everywhere, so a caller never has to guess a length.

#include "msg/addr.h"

#include <arpa/inet.h>
#include <errno.h>
#include <net/if.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

struct AddrState {
    int ipv6Enabled = 0;
    int ipv4Usable = -1;
    int ipv6Usable = -1;
    addrProbeFn probe4 = nullptr;
    addrProbeFn probe6 = nullptr;
    struct sockaddr_storage buf6To4;
    struct sockaddr_storage buf4To6;
};

AddrState st;

// True when the first n bytes of an address are all zero.
bool zeroBytes(const unsigned char* a, int n) {
    for (int i = 0; i < n; ++i)
        if (a[i] != 0)
            return false;
    return true;
}

const unsigned char* v6bytes(const struct sockaddr* a) {
    return reinterpret_cast<const struct sockaddr_in6*>(a)->sin6_addr.s6_addr;
}

bool known(const struct sockaddr* a) {
    return a != nullptr && (a->sa_family == AF_INET || a->sa_family == AF_INET6);
}

int systemProbe4() {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (s >= 0) {
        close(s);
        return 1;
    }
    return errno == EAFNOSUPPORT ? 0 : -1;
}

int systemProbe6() {
    char host[1025];
    if (gethostname(host, sizeof host) != 0)
        return 0;
    host[sizeof host - 1] = '\0';
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_INET6;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo* res = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &res) != 0)
        return 0;
    int result = -1;
    for (struct addrinfo* ai = res; ai != nullptr && result != 1; ai = ai->ai_next) {
        if (ai->ai_family != AF_INET6 || !isGlobalIPv6Addr_(v6bytes(ai->ai_addr)))
            continue;
        int s = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
        if (s < 0)
            continue;
        if (bind(s, ai->ai_addr, ai->ai_addrlen) == 0)
            result = 1;
        close(s);
    }
    freeaddrinfo(res);
    return result;
}

// Parses "digits" as a port 0..65535; -1 when it is not one.
int parsePort(const char* text) {
    if (text == nullptr || *text == '\0' || strlen(text) > 5)
        return -1;
    for (const char* p = text; *p; ++p)
        if (!isdigit(static_cast<unsigned char>(*p)))
            return -1;
    int port = atoi(text);
    return port <= 65535 ? port : -1;
}

}  // namespace

/* Address classes. */

int isIPv6Unspecified_(const unsigned char* a) {
    return zeroBytes(a, 16);
}

int isIPv6Loopback_(const unsigned char* a) {
    return zeroBytes(a, 15) && a[15] == 1;
}

int isIPv6Multicast_(const unsigned char* a) {
    return a[0] == 0xff;
}

int isIPv6LinkLocal_(const unsigned char* a) {
    return a[0] == 0xfe && a[1] >= 0x80 && a[1] <= 0xbf;
}

int isIPv6SiteLocal_(const unsigned char* a) {
    return a[0] == 0xfe && a[1] >= 0xc0;
}

int isIPv4CompatAddr_(const unsigned char* a) {
    if (!zeroBytes(a, 12))
        return 0;
    if (a[12] == 0 && a[13] == 0 && a[14] == 0 && (a[15] == 0 || a[15] == 1))
        return 0;
    return 1;
}

int isIPv4MappedAddr_(const unsigned char* a) {
    return zeroBytes(a, 10) && a[10] == 0xff && a[11] == 0xff;
}

int isGlobalIPv6Addr_(const unsigned char* a) {
    return !(isIPv6Unspecified_(a) || isIPv6Loopback_(a) || isIPv6Multicast_(a) ||
             isIPv6LinkLocal_(a) || isIPv6SiteLocal_(a) || isIPv4CompatAddr_(a) ||
             isIPv4MappedAddr_(a));
}

/* Socket addresses. */

int setSockAddrPort_(struct sockaddr* addr, int port) {
    if (!known(addr) || port < 0 || port > 0xffff)
        return -1;
    uint16_t p = static_cast<uint16_t>(port);
    if (addr->sa_family == AF_INET)
        reinterpret_cast<struct sockaddr_in*>(addr)->sin_port = p;
    else
        reinterpret_cast<struct sockaddr_in6*>(addr)->sin6_port = p;
    return 0;
}

int getSockAddrPort_(const struct sockaddr* addr) {
    if (!known(addr))
        return -1;
    if (addr->sa_family == AF_INET)
        return reinterpret_cast<const struct sockaddr_in*>(addr)->sin_port;
    return reinterpret_cast<const struct sockaddr_in6*>(addr)->sin6_port;
}

int sockAddrLen_(const struct sockaddr* addr) {
    if (!known(addr))
        return -1;
    return addr->sa_family == AF_INET ? static_cast<int>(sizeof(struct sockaddr_in))
                                      : static_cast<int>(sizeof(struct sockaddr_in6));
}

struct sockaddr_storage sockAddrCopy_(const struct sockaddr* addr) {
    struct sockaddr_storage ss = {};
    const int len = addr != nullptr ? sockAddrLen_(addr) : 0;
    if (len > 0 && static_cast<size_t>(len) <= sizeof ss)
        memcpy(&ss, addr, static_cast<size_t>(len));
    return ss;
}

void sockAddrToSlot_(void* slot, size_t slotSize, const struct sockaddr* addr, size_t len) {
    const size_t cut = len <= slotSize ? len : slotSize;
    memcpy(slot, addr, cut);
    memset(static_cast<char*>(slot) + cut, 0, slotSize - cut);
}

int isAnyOrLoopbackAddr_(const struct sockaddr* addr, int kind) {
    if (!known(addr) || (kind != ADDR_KIND_ANY && kind != ADDR_KIND_LOOPBACK))
        return 0;
    if (addr->sa_family == AF_INET) {
        uint32_t v = ntohl(reinterpret_cast<const struct sockaddr_in*>(addr)->sin_addr.s_addr);
        return kind == ADDR_KIND_ANY ? v == INADDR_ANY : v == INADDR_LOOPBACK;
    }
    const unsigned char* a = v6bytes(addr);
    if (kind == ADDR_KIND_ANY)
        return isIPv6Unspecified_(a);
    if (isIPv6Loopback_(a))
        return 1;
    return isIPv4MappedAddr_(a) && a[12] == 127 && a[13] == 0 && a[14] == 0 && a[15] == 1;
}

int isLoopbackNetAddr_(const struct sockaddr* addr) {
    if (!known(addr))
        return 0;
    if (addr->sa_family == AF_INET)
        return (ntohl(reinterpret_cast<const struct sockaddr_in*>(addr)->sin_addr.s_addr) >> 24) ==
               127;
    const unsigned char* a = v6bytes(addr);
    return isIPv6Loopback_(a) || (isIPv4MappedAddr_(a) && a[12] == 127);
}

int setAnyOrLoopbackAddr_(struct sockaddr* addr, int kind) {
    if (!known(addr) || (kind != ADDR_KIND_ANY && kind != ADDR_KIND_LOOPBACK))
        return -1;
    if (addr->sa_family == AF_INET) {
        reinterpret_cast<struct sockaddr_in*>(addr)->sin_addr.s_addr =
            htonl(kind == ADDR_KIND_ANY ? INADDR_ANY : INADDR_LOOPBACK);
    } else {
        reinterpret_cast<struct sockaddr_in6*>(addr)->sin6_addr =
            kind == ADDR_KIND_ANY ? in6addr_any : in6addr_loopback;
    }
    return 0;
}

int cmpSockAddr_(const struct sockaddr* a, const struct sockaddr* b) {
    if (!known(a) || !known(b) || a->sa_family != b->sa_family)
        return -1;
    if (a->sa_family == AF_INET) {
        return reinterpret_cast<const struct sockaddr_in*>(a)->sin_addr.s_addr ==
                       reinterpret_cast<const struct sockaddr_in*>(b)->sin_addr.s_addr
                   ? 0
                   : -1;
    }
    return memcmp(v6bytes(a), v6bytes(b), 16) == 0 ? 0 : -1;
}

int cmpSockAddrPort_(const struct sockaddr* a, const struct sockaddr* b) {
    if (!known(a) || !known(b) || a->sa_family != b->sa_family)
        return -1;
    return getSockAddrPort_(a) == getSockAddrPort_(b) ? 0 : 1;
}

int cmpSockAddrMapped_(const struct sockaddr* a, const struct sockaddr* b) {
    if (!known(a) || !known(b))
        return -1;
    if (a->sa_family == b->sa_family)
        return cmpSockAddr_(a, b);
    struct sockaddr_storage conv;
    const struct sockaddr* six = a->sa_family == AF_INET6 ? a : b;
    const struct sockaddr* four = a->sa_family == AF_INET ? a : b;
    if (!isIPv4MappedAddr_(v6bytes(six)))
        return -1;
    memset(&conv, 0, sizeof conv);
    auto* sin = reinterpret_cast<struct sockaddr_in*>(&conv);
    sin->sin_family = AF_INET;
    memcpy(&sin->sin_addr, v6bytes(six) + 12, 4);
    return cmpSockAddr_(reinterpret_cast<struct sockaddr*>(&conv), four);
}

int addrListHolds_(const struct addrinfo* list, const struct sockaddr* addr) {
    for (const struct addrinfo* a = list; a != nullptr; a = a->ai_next)
        if (a->ai_addr != nullptr && cmpSockAddrMapped_(a->ai_addr, addr) == 0)
            return 1;
    return 0;
}

struct sockaddr* sockAddr6To4_(const struct sockaddr* addr) {
    if (addr == nullptr || addr->sa_family != AF_INET6 || !isIPv4MappedAddr_(v6bytes(addr)))
        return nullptr;
    memset(&st.buf6To4, 0, sizeof st.buf6To4);
    auto* sin = reinterpret_cast<struct sockaddr_in*>(&st.buf6To4);
    sin->sin_family = AF_INET;
    sin->sin_port = reinterpret_cast<const struct sockaddr_in6*>(addr)->sin6_port;
    memcpy(&sin->sin_addr, v6bytes(addr) + 12, 4);
    return reinterpret_cast<struct sockaddr*>(&st.buf6To4);
}

int sockAddr4To6_(const struct sockaddr* addr, struct sockaddr* out) {
    if (addr == nullptr || out == nullptr || addr->sa_family != AF_INET)
        return -1;
    const auto* sin = reinterpret_cast<const struct sockaddr_in*>(addr);
    struct sockaddr_in6 six;
    memset(&six, 0, sizeof six);
    six.sin6_family = AF_INET6;
    six.sin6_port = sin->sin_port;
    six.sin6_addr.s6_addr[10] = 0xff;
    six.sin6_addr.s6_addr[11] = 0xff;
    memcpy(six.sin6_addr.s6_addr + 12, &sin->sin_addr, 4);
    memset(out, 0, SOCKADDR_BUF_SIZE);
    memcpy(out, &six, sizeof six);
    return 0;
}

struct sockaddr* sockAddr4To6Static_(const struct sockaddr* addr) {
    auto* out = reinterpret_cast<struct sockaddr*>(&st.buf4To6);
    return sockAddr4To6_(addr, out) == 0 ? out : nullptr;
}

/* Text. */

char* sockAddrToText_(int family, const struct sockaddr* addr, char* buf, int size) {
    if (!known(addr) || buf == nullptr || size < 1 || addr->sa_family != family)
        return nullptr;
    char text[65];
    if (getnameinfo(addr, static_cast<socklen_t>(sockAddrLen_(addr)), text, sizeof text, nullptr, 0,
                    NI_NUMERICHOST) != 0)
        return nullptr;
    size_t len = strlen(text);
    if (len + 1 > static_cast<size_t>(size))
        return nullptr;
    memcpy(buf, text, len + 1);
    return buf;
}

char* sockaddr_ntop(const struct sockaddr* addr, char* buf, int size, int withPort) {
    if (!known(addr) || buf == nullptr || size < 1)
        return nullptr;
    if (sockAddrToText_(addr->sa_family, addr, buf, size) == nullptr)
        return nullptr;
    if (withPort != 1)
        return buf;
    int port = getSockAddrPort_(addr);
    if (port == 0)
        return buf;
    char suffix[32];
    if (port < 0)
        snprintf(suffix, sizeof suffix, ":%s", "<unknown>");
    else
        snprintf(suffix, sizeof suffix, ":%d", ntohs(static_cast<uint16_t>(port)));
    size_t len = strlen(buf);
    if (len + strlen(suffix) + 1 <= static_cast<size_t>(size))
        strcat(buf, suffix);
    return buf;
}

int textToSockAddr_(int family, const char* text, struct sockaddr* addr) {
    if (text == nullptr || addr == nullptr) {
        errno = EINVAL;
        return -1;
    }
    if (family == AF_INET) {
        struct sockaddr_in sin;
        memset(&sin, 0, sizeof sin);
        sin.sin_family = AF_INET;
        if (inet_pton(AF_INET, text, &sin.sin_addr) != 1) {
            errno = EINVAL;
            return -1;
        }
        memset(addr, 0, SOCKADDR_BUF_SIZE);
        memcpy(addr, &sin, sizeof sin);
        return 1;
    }
    if (family == AF_INET6) {
        std::string host(text);
        std::string scope;
        size_t pct = host.find('%');
        if (pct != std::string::npos) {
            scope = host.substr(pct + 1);
            host.resize(pct);
        }
        struct sockaddr_in6 six;
        memset(&six, 0, sizeof six);
        six.sin6_family = AF_INET6;
        if (inet_pton(AF_INET6, host.c_str(), &six.sin6_addr) != 1) {
            errno = EINVAL;
            return -1;
        }
        if (pct != std::string::npos) {
            int numeric = parsePort(scope.c_str());  // digits only, bounded
            unsigned idx =
                numeric >= 0 ? static_cast<unsigned>(numeric) : if_nametoindex(scope.c_str());
            if (scope.empty() || idx == 0) {
                errno = EINVAL;
                return -1;
            }
            six.sin6_scope_id = idx;
        }
        memset(addr, 0, SOCKADDR_BUF_SIZE);
        memcpy(addr, &six, sizeof six);
        return 1;
    }
    errno = EAFNOSUPPORT;
    return -1;
}

int sockaddr_pton(struct sockaddr* addr, const char* text) {
    if (addr == nullptr || text == nullptr)
        return -1;
    std::string t(text);
    // IPv4, bare or with ":port".
    std::string host = t;
    int port = 0;
    size_t colon = t.find(':');
    if (colon != std::string::npos && t.find(':', colon + 1) == std::string::npos) {
        host = t.substr(0, colon);
        port = parsePort(t.c_str() + colon + 1);
    }
    if (port >= 0 && textToSockAddr_(AF_INET, host.c_str(), addr) == 1) {
        setSockAddrPort_(addr, htons(static_cast<uint16_t>(port)));
        return 0;
    }
    if (!st.ipv6Enabled)
        return -1;
    host = t;
    port = 0;
    if (!t.empty() && t[0] == '[') {
        size_t close = t.find(']');
        if (close == std::string::npos)
            return -1;
        host = t.substr(1, close - 1);
        std::string rest = t.substr(close + 1);
        if (!rest.empty()) {
            if (rest[0] != ':')
                return -1;
            port = parsePort(rest.c_str() + 1);
            if (port < 0)
                return -1;
        }
    }
    if (textToSockAddr_(AF_INET6, host.c_str(), addr) != 1)
        return -1;
    setSockAddrPort_(addr, htons(static_cast<uint16_t>(port)));
    return 0;
}

int isIPv4AddrText_(const char* text) {
    struct in_addr a;
    return text != nullptr && inet_pton(AF_INET, text, &a) == 1;
}

int isIPv6AddrText_(const char* text) {
    struct sockaddr_storage ss;
    int saved = errno;
    int ok = text != nullptr &&
             textToSockAddr_(AF_INET6, text, reinterpret_cast<struct sockaddr*>(&ss)) == 1;
    errno = saved;
    return ok;
}

/* The switch, the resolver and the probes. */

void setIPv6Enabled_(int flag) {
    st.ipv6Enabled = flag ? 1 : 0;
}

int getIPv6Enabled_() {
    return st.ipv6Enabled;
}

int my_getaddrinfo_(const char* host, int port, int flags, int family, int socketType,
                    struct addrinfo** result) {
    if (result == nullptr)
        return EAI_FAIL;
    *result = nullptr;
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_flags = flags;
    hints.ai_family = st.ipv6Enabled ? family : AF_INET;
    hints.ai_socktype = socketType;
    char service[16];
    const char* serv = nullptr;
    if (port >= 0) {
        snprintf(service, sizeof service, "%d", port);
        serv = service;
        hints.ai_flags |= AI_NUMERICSERV;
    }
    if (host == nullptr && serv == nullptr)
        serv = "0";
    return getaddrinfo(host, serv, &hints, result);
}

void freeAddrinfo_(struct addrinfo* list) {
    if (list != nullptr)
        freeaddrinfo(list);
}

int isIPv4Usable_() {
    if (st.ipv4Usable != -1)
        return st.ipv4Usable;
    int r = st.probe4 ? st.probe4() : systemProbe4();
    if (r == 1 || r == 0)
        st.ipv4Usable = r;
    return r == 1 || r == 0 ? r : -1;
}

int isIPv6Usable_() {
    if (!st.ipv6Enabled)
        return 0;
    if (st.ipv6Usable != -1)
        return st.ipv6Usable;
    int r = st.probe6 ? st.probe6() : systemProbe6();
    if (r == 1 || r == 0)
        st.ipv6Usable = r;
    return r == 1 || r == 0 ? r : -1;
}

void setAddrProbeHooks_(addrProbeFn v4, addrProbeFn v6) {
    st.probe4 = v4;
    st.probe6 = v6;
}

void resetAddrState_() {
    st.ipv6Enabled = 0;
    st.ipv4Usable = -1;
    st.ipv6Usable = -1;
    st.probe4 = nullptr;
    st.probe6 = nullptr;
}
