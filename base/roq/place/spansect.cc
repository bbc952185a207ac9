// The span section and ptile lists.  A ptile list by host type or model,
// and the "'!'" entry, are only meaningful when the same section keeps the
// chosen hosts to one type or model; the parse entry enforces that with
// checkPtileSame and checkBangSame.
//
// A ptile list holds at most PTILE_MAX_ITEMS items of at most
// PTILE_ITEM_LEN characters: a longer list or item is refused, never cut,
// because a cut item would silently change the number a host gets.
#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/place/resreq.h"
#include "msg/records_shared.h"
#include "util/strutil.h"

namespace {

enum { KW_DURATION = 1, KW_HOSTS = 2, KW_CLUSTERS = 3, KW_PTILE = 4, KW_BLOCK = 17 };

bool blankText(const char* s) {
    for (; s != nullptr && *s; s++)
        if (!isspace(static_cast<unsigned char>(*s)))
            return false;
    return true;
}

// The value of an integer text of 1 to 2147483646, else -1.
long ptileNumber(const std::string& s) {
    if (s.empty() || !isIntString_(s.c_str()))
        return -1;
    errno = 0;
    const long v = strtol(s.c_str(), nullptr, 10);
    return errno == 0 && v >= 1 && v <= NQ_INFINIT_INT - 1 ? v : -1;
}

}  // namespace

int isHostType(const char* name, const sharedInfo* info) {
    if (name == nullptr || *name == '\0' || info == nullptr)
        return 0;
    for (int i = 0; i < info->nTypes; i++)
        if (strcmp(info->hostTypes[i], name) == 0)
            return 1;
    return 0;
}

int isHostModel(const char* name, const sharedInfo* info) {
    if (name == nullptr || *name == '\0' || info == nullptr)
        return 0;
    for (int i = 0; i < info->nModels; i++)
        if (strcmp(info->hostModels[i], name) == 0)
            return 1;
    return 0;
}

int comparePtileItems(const ptileItem* a, const ptileItem* b) {
    if (a == nullptr || b == nullptr || a->name == nullptr || b->name == nullptr)
        return 0;
    const int c = strcmp(a->name, b->name);  // strcmp compares as unsigned char
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

int isPtileItemName(const ptileItem* items, int count, const char* name) {
    if (items == nullptr || name == nullptr)
        return 0;
    for (int i = 0; i < count; i++)
        if (items[i].name != nullptr && strcmp(items[i].name, name) == 0)
            return 1;
    return 0;
}

int parsePtile(char* text, resVal* rv, const sharedInfo* info) {
    freePtileItems(rv);
    rv->pTile = 0;
    if (text == nullptr)
        return -1;
    std::string list = trimmedText_(text);
    if (!list.empty() && list[0] == '=') {
        list.erase(0, 1);
        if (list.empty())
            return -1;
    }
    if (list.empty())
        return -1;
    if (list == "'!'") {
        rv->flags |= RV_PTILE_BANG | RV_PTILE_BANG_ONLY;
        rv->pTile = NQ_INFINIT_INT;
        return 0;
    }

    std::vector<std::string> items;
    for (size_t from = 0;;) {
        const size_t comma = list.find(',', from);
        items.push_back(list.substr(from, comma == std::string::npos ? comma : comma - from));
        if (comma == std::string::npos)
            break;
        from = comma + 1;
    }
    auto fail = [rv]() {
        rv->pTile = NQ_INFINIT_INT;
        return -1;
    };
    if (items.size() > PTILE_MAX_ITEMS)
        return fail();

    struct Entry {
        std::string name;
        int value;
    };
    std::vector<Entry> entries;
    int kind = 0;  // RV_PTILE_TYPE or RV_PTILE_MODEL once a name was seen
    bool bang = false;
    long plain = -1;
    for (const std::string& raw : items) {
        const std::string item = trimmedText_(raw);
        if (item.empty() || item.size() > PTILE_ITEM_LEN)
            return fail();
        const size_t colon = item.find(':');
        if (colon != std::string::npos) {
            const std::string name = item.substr(0, colon);
            const long value = ptileNumber(trimmedText_(item.substr(colon + 1)));
            if (value < 0)
                return fail();
            int k = 0;
            if (isHostType(name.c_str(), info))
                k = RV_PTILE_TYPE;
            else if (isHostModel(name.c_str(), info))
                k = RV_PTILE_MODEL;
            if (k == 0 || (kind != 0 && k != kind))
                return fail();
            kind = k;
            for (const Entry& e : entries)
                if (e.name == name)
                    return fail();
            entries.push_back({name, static_cast<int>(value)});
        } else if (item == "'!'") {
            if (bang)
                return fail();
            bang = true;
        } else {
            const long value = ptileNumber(item);
            if (value < 0 || plain >= 0)
                return fail();
            plain = value;
            entries.push_back({std::to_string(value), static_cast<int>(value)});
        }
    }
    if (entries.size() > PTILE_MAX_ENTRIES)
        return fail();

    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
        return strcmp(a.name.c_str(), b.name.c_str()) < 0;
    });
    if (!entries.empty()) {
        rv->ptileItems = static_cast<ptileItem*>(calloc(entries.size(), sizeof(ptileItem)));
        if (rv->ptileItems == nullptr)
            return fail();
        for (const Entry& e : entries) {
            char* name = strdup(e.name.c_str());
            if (name == nullptr) {
                freePtileItems(rv);
                return fail();
            }
            rv->ptileItems[rv->numPtileItems].name = name;
            rv->ptileItems[rv->numPtileItems].pTile = e.value;
            rv->numPtileItems++;
        }
    }
    if (bang)
        rv->flags |= RV_PTILE_BANG;
    rv->flags |= static_cast<uint32_t>(kind);
    rv->pTile = plain >= 0 ? static_cast<int>(plain) : 0;
    return 0;
}

int parseSpan(char* text, resVal* rv, const sharedInfo* info) {
    if (blankText(text))
        return 0;
    char* cursor = text;
    for (;;) {
        char* token = getNextKeyToken_(&cursor);
        if (token == nullptr)
            break;
        const char* word = token[0] == '-' ? token + 1 : token;
        const int kw = keywordValue(word);
        if (kw == KW_DURATION)
            return RR_BAD_NAME;
        if (kw == KW_PTILE || kw == KW_BLOCK) {
            if (parsePtile(cursor, rv, info) != 0)
                return RR_SYNTAX;
            if (kw == KW_BLOCK)
                rv->flags |= RV_BLOCK;
            break;
        }
        int first = NQ_INFINIT_INT, second = NQ_INFINIT_INT;
        if (getIntPairToken_(&cursor, &first, &second) < 0)
            return RR_BAD_VALUE;
        if ((first <= 0 && first != -1) || second <= 0)
            return RR_BAD_VALUE;
        if (kw == KW_HOSTS) {
            rv->numHosts = first;
            rv->maxNumHosts = second;
        } else if (kw == KW_CLUSTERS) {
            rv->numClusters = first;
            rv->maxNumClusters = second;
        } else {
            return RR_BAD_NAME;
        }
    }
    rv->flags |= RV_SPAN;
    return 0;
}

int checkPtileSame(resVal* rv) {
    if (rv->numPtileItems == 0)
        return 1;
    if (rv->numPtileItems == 1 && rv->pTile > 0 && rv->pTile < NQ_INFINIT_INT)
        return 1;
    if (rv->numSame == 0)
        return 0;
    const char* want = (rv->flags & RV_PTILE_TYPE) ? "type" : "model";
    for (int i = 0; i < rv->numSame; i++)
        if (rv->same[i] != nullptr && strcmp(rv->same[i], want) == 0)
            return 1;
    return 0;
}

int checkBangSame(resVal* rv, int* kind) {
    *kind = 0;
    if (!(rv->flags & RV_PTILE_BANG))
        return 1;
    for (int i = 0; i < rv->numSame; i++) {
        if (rv->same[i] == nullptr)
            continue;
        if (strcmp(rv->same[i], "type") == 0)
            *kind |= RV_PTILE_TYPE;
        else if (strcmp(rv->same[i], "model") == 0)
            *kind |= RV_PTILE_MODEL;
    }
    return *kind == RV_PTILE_TYPE || *kind == RV_PTILE_MODEL ? 1 : 0;
}
