// The module's lock, host-name look-up and string and list helpers.
#include "wmc/wmcutil.h"

#include <sys/syscall.h>
#include <unistd.h>

#include <cctype>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "msg/namecache.h"
#include "util/hashtab.h"
#include "wmc/zuprv.h"

namespace {

bool isWhite(unsigned char c) {
    return c == ' ' || (c >= 9 && c <= 13);
}

int32_t myThreadId() {
    return static_cast<int32_t>(syscall(SYS_gettid));
}

const char* const kOpcodeNames[17] = {
    "PROV_REQ_NEWVM",
    "PROV_REQ_IDLEVM",
    "PROV_REQ_POWEROFF",
    "PROV_REQ_SWITCHPM",
    "PROV_REQ_SAVEVM",
    "PROV_REQ_RESTOREVM",
    "PROV_REQ_POWEROFF_FORCEFULLY",
    "PROV_REQ_POWERON",
    "PROV_REQ_USEPM",
    "PROV_REQ_INSTALL_VM",
    "PROV_REQ_UNINSTALL_VM",
    "PROV_REQ_SWITCHHV",
    "PROV_REQ_MOVEVM",
    "PROV_REQ_LIVEMIGRATEVM",
    "PROV_REQ_CHECKPOINTVM",
    "PROV_REQ_RESTARTVM",
    "PROV_REQ_DELETE_CHECKPOINT",
};

char firstWordBuf[512];
char lltoaBuf[32];

}  // namespace

// ---- Lock ---------------------------------------------------------------------

int wmc_lock_init(wmcLock* lock) {
    pthread_mutex_init(&lock->guard, nullptr);
    pthread_mutex_init(&lock->hold, nullptr);
    lock->owner = 0;
    lock->depth = 0;
    return 0;
}

int wmc_lock(wmcLock* lock) {
    int32_t me = myThreadId();
    pthread_mutex_lock(&lock->guard);
    if (lock->owner == me) {
        lock->depth++;
        pthread_mutex_unlock(&lock->guard);
        return 0;
    }
    pthread_mutex_unlock(&lock->guard);
    pthread_mutex_lock(&lock->hold);
    pthread_mutex_lock(&lock->guard);
    lock->depth = 1;
    lock->owner = me;
    pthread_mutex_unlock(&lock->guard);
    return 0;
}

int wmc_unlock(wmcLock* lock) {
    int32_t me = myThreadId();
    pthread_mutex_lock(&lock->guard);
    if (lock->owner == me) {
        lock->depth--;
        if (lock->depth <= 0) {
            lock->depth = 0;
            lock->owner = 0;
            pthread_mutex_unlock(&lock->hold);
        }
    }
    pthread_mutex_unlock(&lock->guard);
    return 0;
}

// ---- Host names and users ----------------------------------------------------------

char* _wmc_get_hname(const char* name) {
    if (name == nullptr || name[0] == '\0')
        return nullptr;
    char buf[64];
    if (ns_getHostNameByName_(name, buf, sizeof buf) == nullptr) {
        wmc_log(LOG_DEBUG, "%s: failed ns_getHostNameByName_(%s)", __func__, name);
        return nullptr;
    }
    return strdup(buf);
}

int wmc_chuserId(int /*uid*/) {
    return static_cast<int>(geteuid());
}

// ---- Strings ------------------------------------------------------------------------

char* wmc_strdup(const char* text) {
    return text == nullptr ? nullptr : strdup(text);
}

char* wmc_strappend(char* text, const char* tail) {
    if (tail == nullptr)
        return text;
    if (text == nullptr)
        return strdup(tail);
    size_t a = strlen(text);
    size_t b = strlen(tail);
    auto* grown = static_cast<char*>(realloc(text, a + b + 2));
    if (grown == nullptr)
        return text;
    memcpy(grown + a, tail, b + 1);
    return grown;
}

int wmc_strcmp(const char* a, const char* b) {
    if (a == nullptr || b == nullptr)
        return -1;
    int r = strcmp(a, b);
    return r < 0 ? -1 : (r > 0 ? 1 : 0);
}

int rmWhiteSpaces(const char* text, char** out) {
    if (text == nullptr || out == nullptr)
        return -1;
    while (isWhite(static_cast<unsigned char>(*text)))
        text++;
    auto* copy = static_cast<char*>(malloc(strlen(text) + 1));
    if (copy == nullptr) {
        wmc_log(LOG_ERR, "%s: out of memory", __func__);
        return -1;
    }
    bool inSingle = false;
    bool inDouble = false;
    size_t n = 0;
    for (const char* p = text; *p != '\0'; p++) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c == '\'')
            inSingle = !inSingle;
        else if (c == '"')
            inDouble = !inDouble;
        else if (!inSingle && !inDouble && isWhite(c) && n > 0 &&
                 isWhite(static_cast<unsigned char>(copy[n - 1])))
            continue;
        copy[n++] = static_cast<char>(c);
    }
    while (n > 0 && isWhite(static_cast<unsigned char>(copy[n - 1])))
        n--;
    copy[n] = '\0';
    *out = copy;
    return 0;
}

int wmc_trim(char** cursor) {
    if (cursor == nullptr || *cursor == nullptr)
        return -1;
    char* p = *cursor;
    while (isWhite(static_cast<unsigned char>(*p)))
        *p++ = '\0';
    size_t n = strlen(p);
    while (n > 0 && isWhite(static_cast<unsigned char>(p[n - 1])))
        p[--n] = '\0';
    *cursor = p;
    return 0;
}

char* wmc_first_word(const char* text) {
    if (text == nullptr)
        return nullptr;
    while (isWhite(static_cast<unsigned char>(*text)))
        text++;
    size_t n = 0;
    while (text[n] != '\0' && !isWhite(static_cast<unsigned char>(text[n])) &&
           n < sizeof firstWordBuf - 1) {
        firstWordBuf[n] = text[n];
        n++;
    }
    firstWordBuf[n] = '\0';
    return firstWordBuf;
}

char* wmc_lltoa(int64_t value) {
    snprintf(lltoaBuf, sizeof lltoaBuf, "%" PRId64, value);
    return lltoaBuf;
}

const char* wmc_opcode_name(int opcode) {
    // Callers pass opcodes read back from files and requests: check.
    if (opcode < 0 || opcode > 16)
        return "unknown";
    return kOpcodeNames[opcode];
}

int wmc_mtype_matches(int wanted, int type) {
    if (wanted & 4)
        return (type & 4) ? 1 : 0;
    if (wanted & 2)
        return (type & (2 | 8)) ? 1 : 0;
    if (wanted & 1)
        return (type & (1 | 8)) ? 1 : 0;
    return 0;
}

// ---- Lists ------------------------------------------------------------------------------

int wmc_strlist_has(sList* list, const char* text) {
    if (text == nullptr)
        return 0;
    if (list == nullptr || list->count == 0)
        return 1;
    for (sListNode* n = list->first; n != nullptr; n = n->next)
        if (n->datum != nullptr && strcmp(static_cast<char*>(n->datum), text) == 0)
            return 1;
    return 0;
}

void wmc_strlist_add_unique(sList* list, const char* text) {
    if (list == nullptr || text == nullptr)
        return;
    for (sListNode* n = list->first; n != nullptr; n = n->next)
        if (wmc_strcmp(static_cast<char*>(n->datum), text) == 0)
            return;
    char* copy = strdup(text);
    if (copy != nullptr && slistPush(list, copy) != 0)
        free(copy);
}

int wmc_list_add_unique(sList* list, void* item, int (*compare)(void*, void*)) {
    if (list == nullptr || item == nullptr || compare == nullptr)
        return -1;
    for (sListNode* n = list->first; n != nullptr; n = n->next)
        if (compare(n->datum, item) == 0)
            return -2;
    return slistPush(list, item);
}

sList* _wmc_convert_resgroups(const char* text) {
    if (text == nullptr)
        return nullptr;
    char* copy = strdup(text);
    if (copy == nullptr)
        return nullptr;
    sList* list = nullptr;
    char* save = nullptr;
    for (char* w = strtok_r(copy, " \n", &save); w != nullptr;
         w = strtok_r(nullptr, " \n", &save)) {
        if (list == nullptr && (list = slistCreate()) == nullptr)
            break;
        char* word = strdup(w);
        if (word == nullptr) {
            wmc_log(LOG_ERR, "%s: strdup() failed", __func__);
            break;
        }
        if (slistPush(list, word) != 0) {
            free(word);
            break;
        }
    }
    free(copy);
    if (list != nullptr && list->count == 0) {
        slistDestroy(list);
        list = nullptr;
    }
    return list;
}

void wmc_strlist_free(sList* list) {
    if (list == nullptr)
        return;
    void* d;
    while ((d = slistPop(list)) != nullptr)
        free(d);
    slistDestroy(list);
}

void wmc_list_free(sList* list) {
    if (list != nullptr)
        slistDestroy(list);
}

void wmc_list_clear(sList* list) {
    if (list == nullptr)
        return;
    while (list->count > 0)
        slistPop(list);
}

// ---- Library-owned arrays --------------------------------------------------------------

void wmc_free_machines(int count, prvMachine** array) {
    zu_free_machines(count, array);
}

void wmc_free_templates(int count, prvTemplate** array) {
    zu_free_templates(count, array);
}

void wmc_free_action(prvAction* action) {
    if (action != nullptr)
        zu_free_action(&action);
}

// ---- Hash tables ---------------------------------------------------------------------

hTab* wmc_newtab(int sizeHint) {
    auto* t = static_cast<hTab*>(calloc(1, sizeof(hTab)));
    if (t != nullptr)
        h_initTab(t, sizeHint);
    return t;
}

void wmc_freetab(hTab** table, void (*release)(void*)) {
    if (*table == nullptr)
        return;
    h_freeTab_(*table, release);
    free(*table);
    *table = nullptr;
}
