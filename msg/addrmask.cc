// Preferred subnets and address-list ordering.  The patterns come from an
// administrator's parameter; a bad word is skipped or refused, never read
// past, and a list is only ever relinked, never copied, so its owner frees
// it as before.

#include "msg/addrmask.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>
#include <string>

#include "msg/addr.h"

namespace {

constexpr size_t kMaxWordLen = 66;  // a word this long or longer is refused

// The blank-separated words of a text.
std::vector<std::string> words(const char* text) {
    std::vector<std::string> out;
    const char* p = text;
    while (*p) {
        while (*p && isspace(static_cast<unsigned char>(*p)))
            ++p;
        const char* start = p;
        while (*p && !isspace(static_cast<unsigned char>(*p)))
            ++p;
        if (p > start)
            out.emplace_back(start, static_cast<size_t>(p - start));
    }
    return out;
}

// The value of an all-digit text, saturated above 32 so that a long run of
// digits cannot overflow.
int digitsValue(const char* text) {
    int v = 0;
    for (const char* p = text; *p; ++p) {
        v = v * 10 + (*p - '0');
        if (v > 32)
            return 33;
    }
    return v;
}

}  // namespace

int hasFourDottedParts_(const char* text) {
    if (text == nullptr)
        return -1;
    int parts = 1;
    for (const char* p = text; *p; ++p)
        if (*p == '.')
            ++parts;
    return parts >= 4 ? 0 : -1;
}

int isAllDigits_(const char* text) {
    if (text == nullptr || *text == '\0')
        return 0;
    for (const char* p = text; *p; ++p)
        if (!isdigit(static_cast<unsigned char>(*p)))
            return 0;
    return 1;
}

int parseMaskBits_(char* word, int* bits) {
    if (word == nullptr || bits == nullptr)
        return -1;
    char* slash = strchr(word, '/');
    if (slash == nullptr)
        return -1;
    *slash = '\0';
    if (!isAllDigits_(slash + 1))
        return -1;
    int v = digitsValue(slash + 1);
    if (v > 32)
        return -1;
    *bits = v;
    return 0;
}

int parseMaskWord_(char* word, preferredIpEntry* entry) {
    int bits = 0;
    if (entry == nullptr || parseMaskBits_(word, &bits) != 0)
        return -1;
    struct in_addr a;
    if (inet_pton(AF_INET, word, &a) != 1)
        return -1;
    memset(entry, 0, sizeof *entry);
    entry->addr.sin_family = AF_INET;
    entry->addr.sin_addr = a;
    entry->bits = static_cast<unsigned char>(bits);
    return 0;
}

int checkPreferredIpMask_(const char* text) {
    if (text == nullptr)
        return 0;
    std::vector<std::string> ws = words(text);
    if (ws.empty())
        return -1;
    for (std::string& w : ws) {
        if (w.size() >= kMaxWordLen)
            return -1;
        preferredIpEntry e;
        if (parseMaskWord_(&w[0], &e) != 0)
            return -1;
        // parseMaskWord_ cut the word at the "/": w.c_str() is the address.
        if (hasFourDottedParts_(w.c_str()) != 0)
            return -1;
    }
    return 0;
}

int parsePreferredIpMask_(const char* text, preferredIpList** list) {
    if (list == nullptr)
        return -1;
    *list = nullptr;
    if (text == nullptr)
        return 0;
    preferredIpList* made = nullptr;
    try {
        auto owned = std::make_unique<preferredIpList>();
        owned->count = 0;
        for (std::string& w : words(text)) {
            if (w.size() >= kMaxWordLen)
                break;
            preferredIpEntry e;
            if (parseMaskWord_(&w[0], &e) != 0)
                continue;
            owned->entries.push_back(e);
            owned->count = static_cast<int>(owned->entries.size());
        }
        made = owned.release();
    } catch (const std::bad_alloc&) {
        return -1;
    }
    *list = made;
    return 0;
}

void freePreferredIpMask_(preferredIpList* list) {
    std::unique_ptr<preferredIpList> gone(list);
}

int ipv4PrefixMatch_(const struct in_addr* a, const struct in_addr* pattern, int bits) {
    if (a == nullptr || pattern == nullptr)
        return 0;
    // The mask is all ones shifted left by (32 - bits) mod 32: a prefix of 0,
    // like one of 32 or more, compares the whole address, as sites' masks
    // have always been read.
    uint32_t mask = bits <= 0 || bits >= 32 ? 0xffffffffu : 0xffffffffu << (32 - bits);
    return (ntohl(a->s_addr) & mask) == (ntohl(pattern->s_addr) & mask);
}

int ipv6PrefixMatch_(const struct in6_addr* a, const struct in6_addr* pattern, int bits) {
    if (a == nullptr || pattern == nullptr)
        return 0;
    if (bits > 128)
        bits = 128;
    int whole = bits > 0 ? bits / 8 : 0;
    if (memcmp(a->s6_addr, pattern->s6_addr, static_cast<size_t>(whole)) != 0)
        return 0;
    int rest = bits > 0 ? bits % 8 : 0;
    if (rest == 0)
        return 1;
    unsigned char mask = static_cast<unsigned char>(0xff << (8 - rest));
    return (a->s6_addr[whole] & mask) == (pattern->s6_addr[whole] & mask);
}

int addrinfoPrefixMatch_(const struct addrinfo* a, const struct addrinfo* pattern, int bits) {
    if (a == nullptr || pattern == nullptr || a->ai_addr == nullptr ||
        pattern->ai_addr == nullptr || a->ai_family != pattern->ai_family)
        return 0;
    if (a->ai_family == AF_INET)
        return ipv4PrefixMatch_(
            &reinterpret_cast<const struct sockaddr_in*>(a->ai_addr)->sin_addr,
            &reinterpret_cast<const struct sockaddr_in*>(pattern->ai_addr)->sin_addr, bits);
    if (a->ai_family == AF_INET6)
        return ipv6PrefixMatch_(
            &reinterpret_cast<const struct sockaddr_in6*>(a->ai_addr)->sin6_addr,
            &reinterpret_cast<const struct sockaddr_in6*>(pattern->ai_addr)->sin6_addr, bits);
    return 0;
}

void moveAddrinfoToFront_(struct addrinfo* element, struct addrinfo** list) {
    if (element == nullptr || list == nullptr || *list == nullptr || *list == element)
        return;
    for (struct addrinfo* p = *list; p->ai_next != nullptr; p = p->ai_next) {
        if (p->ai_next == element) {
            p->ai_next = element->ai_next;
            element->ai_next = *list;
            *list = element;
            return;
        }
    }
}

int orderAddrsByMask_(struct addrinfo** list, const char* maskText) {
    if (list == nullptr || *list == nullptr || maskText == nullptr)
        return 0;
    std::vector<std::string> ws = words(maskText);
    for (struct addrinfo* e = *list; e != nullptr; e = e->ai_next) {
        for (const std::string& word : ws) {
            if (word.size() >= kMaxWordLen)
                break;
            size_t slash = word.find('/');
            if (slash == std::string::npos)
                continue;
            std::string bitsText = word.substr(slash + 1);
            if (!isAllDigits_(bitsText.c_str()))
                continue;
            int bits = digitsValue(bitsText.c_str());
            if (bits > 32)
                break;
            std::string host = word.substr(0, slash);
            struct addrinfo hints;
            memset(&hints, 0, sizeof hints);
            hints.ai_flags = AI_NUMERICHOST;
            hints.ai_family = AF_UNSPEC;
            struct addrinfo* pat = nullptr;
            if (getaddrinfo(host.c_str(), nullptr, &hints, &pat) != 0)
                break;
            bool hit = false;
            for (struct addrinfo* p = pat; p != nullptr && !hit; p = p->ai_next)
                hit = p->ai_family == e->ai_family && addrinfoPrefixMatch_(e, p, bits);
            freeaddrinfo(pat);
            if (hit) {
                moveAddrinfoToFront_(e, list);
                return 1;
            }
        }
    }
    return 0;
}

int orderAddrsByMaskList_(struct addrinfo** list, const preferredIpList* patterns) {
    if (patterns == nullptr)
        return 3;
    if (list == nullptr || *list == nullptr)
        return 0;
    for (struct addrinfo* e = *list; e != nullptr; e = e->ai_next) {
        if (e->ai_family != AF_INET || e->ai_addr == nullptr)
            continue;
        const auto* sin = reinterpret_cast<const struct sockaddr_in*>(e->ai_addr);
        for (const preferredIpEntry& pe : patterns->entries) {
            if (ipv4PrefixMatch_(&sin->sin_addr, &pe.addr.sin_addr, pe.bits)) {
                moveAddrinfoToFront_(e, list);
                return 1;
            }
        }
    }
    return (*list)->ai_next == nullptr ? 2 : 0;
}

void orderAddrsByFamily_(struct addrinfo** list, int preferIPv6) {
    if (list == nullptr || *list == nullptr)
        return;
    int v4 = isIPv4Usable_() == 1;
    int v6 = isIPv6Usable_() == 1;
    int first;
    if (v4 && !v6)
        first = AF_INET;
    else if (v4 && v6)
        first = preferIPv6 ? AF_INET6 : AF_INET;
    else
        first = (v6 || preferIPv6) ? AF_INET6 : AF_INET;
    int second = first == AF_INET ? AF_INET6 : AF_INET;

    struct addrinfo* named = nullptr;
    for (struct addrinfo* p = *list; p != nullptr && named == nullptr; p = p->ai_next)
        if (p->ai_canonname != nullptr)
            named = p;

    struct addrinfo* head = nullptr;
    struct addrinfo** tail = &head;
    struct addrinfo* rest = *list;
    for (int pass = 0; pass < 3; ++pass) {
        struct addrinfo* keep = nullptr;
        struct addrinfo** keepTail = &keep;
        while (rest != nullptr) {
            struct addrinfo* e = rest;
            rest = rest->ai_next;
            e->ai_next = nullptr;
            bool take = pass == 2 || e->ai_family == (pass == 0 ? first : second);
            struct addrinfo*** into = take ? &tail : &keepTail;
            **into = e;
            *into = &e->ai_next;
        }
        rest = keep;
    }
    *list = head;
    // The canonical name belongs on the head, where callers look for it.
    // glibc frees each element's name, so the pointer moves rather than
    // being shared.
    if (named != nullptr && named != head) {
        free(head->ai_canonname);
        head->ai_canonname = named->ai_canonname;
        named->ai_canonname = nullptr;
    }
}

int getAddrinfoOrdered_(const char* host, const char* service, const struct addrinfo* hints,
                        struct addrinfo** result, const char* maskText, int preferIPv6) {
    int rc = getaddrinfo(host, service, hints, result);
    if (rc != 0)
        return rc;
    orderAddrsByMask_(result, maskText);
    orderAddrsByFamily_(result, preferIPv6);
    return 0;
}

int getAddrinfoOrderedList_(const char* host, const char* service, const struct addrinfo* hints,
                            struct addrinfo** result, const preferredIpList* patterns,
                            int preferIPv6) {
    int rc = getaddrinfo(host, service, hints, result);
    if (rc != 0)
        return rc;
    orderAddrsByMaskList_(result, patterns);
    orderAddrsByFamily_(result, preferIPv6);
    return 0;
}
