// Host-entry helpers.  A copied entry lives wholly inside the caller's
// buffer, pointer arrays first (aligned), then addresses, then names, so
// that the caller frees one block; nothing is written past size.

#include "msg/hostent.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>
#include <vector>

namespace {

size_t countList(char* const* list) {
    size_t n = 0;
    while (list != nullptr && list[n] != nullptr)
        ++n;
    return n;
}

}  // namespace

int orderHostentByMaskList_(struct hostent* entry, const preferredIpList* patterns) {
    if (patterns == nullptr || entry == nullptr)
        return 3;
    char** addrs = entry->h_addr_list;
    size_t n = countList(addrs);
    if (entry->h_addrtype == AF_INET && entry->h_length == 4) {
        for (size_t i = 0; i < n; ++i) {
            struct in_addr a;
            memcpy(&a, addrs[i], 4);
            for (const preferredIpEntry& pe : patterns->entries) {
                if (ipv4PrefixMatch_(&a, &pe.addr.sin_addr, pe.bits)) {
                    char* first = addrs[0];
                    addrs[0] = addrs[i];
                    addrs[i] = first;
                    return 1;
                }
            }
        }
    }
    return n == 1 ? 2 : 0;
}

int orderHostentByMask_(struct hostent* entry, const char* maskText) {
    preferredIpList* list = nullptr;
    if (parsePreferredIpMask_(maskText, &list) != 0)
        return 3;
    int rc = orderHostentByMaskList_(entry, list);
    freePreferredIpMask_(list);
    return rc;
}

char* copyStringAdvance_(char* dst, const char* text, int* room) {
    if (dst == nullptr || text == nullptr || room == nullptr)
        return nullptr;
    size_t len = strlen(text) + 1;
    if (*room < 0 || len > static_cast<size_t>(*room))
        return nullptr;
    memcpy(dst, text, len);
    *room -= static_cast<int>(len);
    return dst + len;
}

int copyHostent_(struct hostent* out, char* buffer, int size, const struct hostent* entry) {
    if (out == nullptr || buffer == nullptr || entry == nullptr || size <= 0 || entry->h_length < 0)
        return -1;
    size_t nAlias = countList(entry->h_aliases);
    size_t nAddr = countList(entry->h_addr_list);
    // Pointer arrays at the first pointer-aligned place in the buffer.
    uintptr_t base = reinterpret_cast<uintptr_t>(buffer);
    size_t pad = (alignof(char*) - base % alignof(char*)) % alignof(char*);
    size_t ptrBytes = (nAlias + 1 + nAddr + 1) * sizeof(char*);
    size_t addrBytes = nAddr * static_cast<size_t>(entry->h_length);
    size_t need = pad + ptrBytes + addrBytes;
    if (need > static_cast<size_t>(size))
        return -1;
    char** aliases = reinterpret_cast<char**>(buffer + pad);
    char** addrs = aliases + nAlias + 1;
    char* p = buffer + pad + ptrBytes;
    for (size_t i = 0; i < nAddr; ++i) {
        memcpy(p, entry->h_addr_list[i], static_cast<size_t>(entry->h_length));
        addrs[i] = p;
        p += entry->h_length;
    }
    addrs[nAddr] = nullptr;
    int room = size - static_cast<int>(need);
    char* name = p;
    p = copyStringAdvance_(p, entry->h_name ? entry->h_name : "", &room);
    if (p == nullptr)
        return -1;
    for (size_t i = 0; i < nAlias; ++i) {
        aliases[i] = p;
        p = copyStringAdvance_(p, entry->h_aliases[i], &room);
        if (p == nullptr)
            return -1;
    }
    aliases[nAlias] = nullptr;
    out->h_name = name;
    out->h_aliases = aliases;
    out->h_addrtype = entry->h_addrtype;
    out->h_length = entry->h_length;
    out->h_addr_list = addrs;
    return 0;
}

int getHostByNameCopy_(const char* name, struct hostent* out, char* buffer, int size,
                       struct hostent** result, int* error) {
    int ignored = 0;
    if (error == nullptr)
        error = &ignored;
    if (name == nullptr || out == nullptr || buffer == nullptr || size <= 0 || result == nullptr) {
        *error = NO_RECOVERY;
        return -1;
    }
    *result = nullptr;
    std::vector<char> work(8192);
    struct hostent entry;
    struct hostent* found = nullptr;
    int herr = 0;
    int rc;
    while ((rc = gethostbyname_r(name, &entry, work.data(), work.size(), &found, &herr)) ==
               ERANGE &&
           work.size() < (1u << 20))
        work.resize(work.size() * 2);
    if (rc != 0 || found == nullptr) {
        *error = herr ? herr : HOST_NOT_FOUND;
        return -1;
    }
    if (copyHostent_(out, buffer, size, found) != 0) {
        *error = NO_RECOVERY;
        return -1;
    }
    *result = out;
    return 0;
}

int getHostByNameCopyOrdered_(const char* name, struct hostent* out, char* buffer, int size,
                              struct hostent** result, int* error,
                              const preferredIpList* patterns) {
    int rc = getHostByNameCopy_(name, out, buffer, size, result, error);
    if (rc == 0)
        orderHostentByMaskList_(out, patterns);
    return rc;
}

int getHostByNameCopyMasked_(const char* name, struct hostent* out, char* buffer, int size,
                             struct hostent** result, int* error, const char* maskText) {
    int rc = getHostByNameCopy_(name, out, buffer, size, result, error);
    if (rc == 0)
        orderHostentByMask_(out, maskText);
    return rc;
}

struct hostent* getHostByNameOrdered_(const char* name, const preferredIpList* patterns) {
    struct hostent* h = name ? gethostbyname(name) : nullptr;
    if (h != nullptr)
        orderHostentByMaskList_(h, patterns);
    return h;
}

struct hostent* getHostByAddrOrdered_(const void* addr, int len, int type,
                                      const preferredIpList* patterns) {
    struct hostent* h =
        addr && len > 0 ? gethostbyaddr(addr, static_cast<socklen_t>(len), type) : nullptr;
    if (h != nullptr)
        orderHostentByMaskList_(h, patterns);
    return h;
}

struct hostent* getHostByNameMasked_(const char* name, const char* maskText) {
    struct hostent* h = name ? gethostbyname(name) : nullptr;
    if (h != nullptr)
        orderHostentByMask_(h, maskText);
    return h;
}

struct hostent* getHostByAddrMasked_(const void* addr, int len, int type, const char* maskText) {
    struct hostent* h =
        addr && len > 0 ? gethostbyaddr(addr, static_cast<socklen_t>(len), type) : nullptr;
    if (h != nullptr)
        orderHostentByMask_(h, maskText);
    return h;
}

const char* splitFirstWord_(const char* text, char* buf, int size) {
    if (text == nullptr || buf == nullptr || size < 1)
        return nullptr;
    const char* blank = strpbrk(text, " \t");
    if (blank == nullptr) {
        size_t n = strnlen(text, static_cast<size_t>(size - 1));
        memcpy(buf, text, n);
        buf[n] = '\0';
        return nullptr;
    }
    size_t n = static_cast<size_t>(blank - text);
    if (n > static_cast<size_t>(size - 1))
        n = 0;
    memcpy(buf, text, n);
    buf[n] = '\0';
    return blank + 1;
}

void sleepSeconds_(int n) {
    if (n > 0)
        std::this_thread::sleep_for(std::chrono::seconds(n));
}
