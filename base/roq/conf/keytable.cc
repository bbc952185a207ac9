// Key-table release and the "all but some hosts" rewrite of resource-map
// locations.  The rewrite works on a copy and replaces the caller's text
// only once the new text is whole.
#include "base/roq/conf/keytable.h"

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/confsection.h"
#include "msg/namecache.h"
#include "util/confread.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/strutil.h"

void freeKeyListValues(confKey* keys) {
    // Every value goes, positioned or not: a horizontal section stores its
    // values without positions, and they must not outlive the table's use.
    for (confKey* k = keys; k && k->key; k++) {
        free(k->value);
        k->value = nullptr;
    }
}

void freeStringArray(char** texts, int count) {
    if (texts == nullptr)
        return;
    for (int i = 0; i < count; i++)
        free(texts[i]);
    free(texts);
}

namespace {

// A heap array of heap copies, or null (nothing left allocated).
char** toHeapArray(const std::vector<std::string>& names) {
    auto* arr = static_cast<char**>(calloc(names.size() + 1, sizeof(char*)));
    if (arr == nullptr)
        return nullptr;
    for (size_t i = 0; i < names.size(); i++) {
        arr[i] = putstr_(names[i].c_str());
        if (arr[i] == nullptr) {
            for (size_t j = 0; j < i; j++)
                free(arr[j]);
            free(arr);
            return nullptr;
        }
    }
    return arr;
}

}  // namespace

int expandAllNotation(const char* content, char** hostList, hostNameList* hosts, char*** excluded,
                      int* excludedCount) {
    if (hostList)
        *hostList = nullptr;
    if (excluded)
        *excluded = nullptr;
    if (excludedCount)
        *excludedCount = 0;
    if (content == nullptr || hostList == nullptr)
        return -1;

    std::string text(content);
    char* cursor = &text[0];
    char* word = readNextWord_(&cursor);
    if (word == nullptr || strcmp(word, "all") != 0)
        return -1;
    std::vector<std::string> names;
    while ((word = readNextWord_(&cursor)) != nullptr) {
        if (word[0] != '~')
            continue;
        if (!isalnum(static_cast<unsigned char>(word[1])))
            return -1;
        names.emplace_back(word + 1);
    }

    std::string list;
    int kept = 0;
    int count = hosts && hosts->names ? hosts->count : 0;
    for (int i = 0; i < count; i++) {
        char*& host = hosts->names[i];
        if (host == nullptr)
            continue;
        bool drop = false;
        for (const std::string& n : names)
            if (hostNameMatch_(host, n.c_str()))
                drop = true;
        if (!drop) {
            if (kept++ > 0)
                list += ' ';
            list += host;
        }
        free(host);
        host = nullptr;
    }

    *hostList = putstr_(list.c_str());
    char** out = nullptr;
    if (*hostList != nullptr && excluded != nullptr && !names.empty()) {
        out = toHeapArray(names);
        if (out == nullptr) {
            free(*hostList);
            *hostList = nullptr;
        }
    }
    if (*hostList == nullptr) {
        nqerrno = NQE_NO_MEM;
        return -1;
    }
    if (excluded != nullptr) {
        *excluded = out;
        if (excludedCount)
            *excludedCount = static_cast<int>(names.size());
    }
    return kept;
}

int convertNegNotation_(char** location, hostNameList* hosts, char*** excluded,
                        int* excludedCount) {
    static const char* const kFn = "convertNegNotation_";
    if (excluded)
        *excluded = nullptr;
    if (excludedCount)
        *excludedCount = 0;
    if (location == nullptr || *location == nullptr)
        return -1;

    std::string text(*location);
    size_t all = text.find("all ");
    if (all == std::string::npos)
        return -1;
    size_t open = text.rfind('[', all);
    if (open == std::string::npos)
        return -1;
    if (all - open - 1 > 1) {
        text.erase(open + 1, all - open - 1);
        all = open + 1;
    }
    size_t close = text.find(']', open);
    if (close == std::string::npos)
        return -1;
    if (logClass & LC_EXEC)
        nq_logmsg(LOG_DEBUG, "convertNegNotation_: the original string is '%s'", text.c_str());

    // The group alone goes to the reader, so that what follows its "]"
    // cannot spoil the read.
    std::string group = text.substr(open, close - open + 1);
    char* cursor = &group[0];
    char* content = getBracketedWord_(&cursor, '[', ']');
    if (content == nullptr)
        return -1;

    char* list = nullptr;
    int n = expandAllNotation(content, &list, hosts, excluded, excludedCount);
    if (n < 0)
        return n;

    std::string rewritten = text.substr(0, open) + "[" + list + text.substr(close);
    free(list);
    char* copy = putstr_(rewritten.c_str());
    if (copy == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", kFn, "malloc");
        nqerrno = NQE_NO_MEM;
        if (excluded && *excluded) {
            freeStringArray(*excluded, *excludedCount);
            *excluded = nullptr;
            if (excludedCount)
                *excludedCount = 0;
        }
        return -1;
    }
    free(*location);
    *location = copy;
    return n;
}
