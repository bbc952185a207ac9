// Host names as the cache sees them: one normal form (lower case, the first
// listed domain suffix removed) so that hosta, HOSTA and hosta.dom.com share
// an entry, the short-name key, and the domain-tolerant comparison.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>

#include "msg/nsstate.h"

namespace {
const size_t kMaxStripItem = 127;  // what the packed list's length byte holds

// Every name of every look-up passes here: ASCII letters without a call
// into the C library (the daemon keeps the "C" locale, where tolower maps
// only those).
char lower(char c) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x80)
        return u >= 'A' && u <= 'Z' ? static_cast<char>(u + ('a' - 'A')) : c;
    return static_cast<char>(tolower(u));
}
}  // namespace

int ns_setStripDomains_(const char* text) {
    nsState& s = nsSt();
    nsChanged();
    if (text == nullptr) {
        s.stripList.clear();
        s.hasStripList = 0;
        return 1;
    }
    std::string packed;
    const char* p = text;
    while (*p != '\0') {
        while (*p == ':')
            p++;
        const char* start = p;
        while (*p != '\0' && *p != ':')
            p++;
        size_t len = static_cast<size_t>(p - start);
        if (len == 0)
            continue;
        if (len > kMaxStripItem) {
            // The length byte cannot carry it; dropping it keeps the rest.
            ns_log_(LOG_WARNING,
                    "%s: domain suffix <%.*s...> is longer than %zu characters, ignored",
                    "ns_setStripDomains_", 32, start, kMaxStripItem);
            continue;
        }
        packed.push_back(static_cast<char>(len));
        packed.append(start, len);
    }
    packed.push_back('\0');
    s.stripList = packed;
    s.hasStripList = 1;
    return 1;
}

char* ns_getStripDomains_() {
    nsState& s = nsSt();
    if (!s.hasStripList)
        return nullptr;
    char* copy = static_cast<char*>(malloc(s.stripList.size()));
    if (copy != nullptr)
        memcpy(copy, s.stripList.data(), s.stripList.size());
    return copy;
}

std::string unifyOfficialName(const char* name) {
    std::string out = name ? name : "";
    const std::string& list = nsSt().stripList;
    for (size_t i = 0; i < list.size() && list[i] != '\0';) {
        size_t len = static_cast<unsigned char>(list[i]);
        const char* item = list.data() + i + 1;
        i += 1 + len;
        if (len >= out.size())
            continue;
        size_t tail = out.size() - len;
        if (strncasecmp(out.c_str() + tail, item, len) != 0)
            continue;
        // A suffix counts only at a label boundary: "dom.com" strips
        // hosta.dom.com but leaves hostadom.com alone, which would otherwise
        // take another host's entry.
        if (item[0] == '.')
            out.resize(tail);
        else if (out[tail - 1] == '.')
            out.resize(tail - 1);
        else
            continue;
        break;
    }
    for (char& c : out)
        c = lower(c);
    return out;
}

size_t nsUnifyInto(const char* name, char* buf, size_t size) {
    if (buf == nullptr || size == 0)
        return 0;
    const std::string& list = nsSt().stripList;
    if (name != nullptr && !list.empty() && list[0] != '\0') {
        const std::string unified = unifyOfficialName(name);
        const size_t n = std::min(unified.size(), size - 1);
        memcpy(buf, unified.data(), n);
        buf[n] = '\0';
        return n;
    }
    // No suffix to strip: the normal form is the name in lower case, written
    // straight into the caller's buffer.
    size_t n = 0;
    if (name != nullptr)
        for (; n + 1 < size && name[n] != '\0'; n++)
            buf[n] = lower(name[n]);
    buf[n] = '\0';
    return n;
}

bool nsInNormalForm(const char* name) {
    const std::string& list = nsSt().stripList;
    if (name == nullptr || (!list.empty() && list[0] != '\0'))
        return false;
    for (const char* p = name; *p != '\0'; p++)
        if (lower(*p) != *p)
            return false;
    return true;
}

std::string nsShortKey(const std::string& name) {
    size_t dot = name.find('.');
    std::string key = name.substr(0, dot);
    if (key.size() > NS_NAME_MAX)
        key.resize(NS_NAME_MAX);
    return key;
}

int hostNameMatch_(const char* a, const char* b) {
    if (a == nullptr || b == nullptr)
        return 0;
    size_t i = 0;
    for (; a[i] != '\0' && b[i] != '\0'; i++)
        if (lower(a[i]) != lower(b[i]))
            return 0;
    // One name has ended at i; the other must end or stand at a "." there.
    return (a[i] == '\0' || a[i] == '.') && (b[i] == '\0' || b[i] == '.') ? 1 : 0;
}
