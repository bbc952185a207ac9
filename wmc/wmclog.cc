// The module's logger and its keyed debug log.  Periodic inventory and
// request checks repeat the same debug lines every few seconds; the keyed
// log remembers a digest of the last text printed under each key, so an
// unchanged line costs a format, a digest and a table look-up, and no
// output.
#include <pthread.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cred/sha1digest.h"
#include "platform/clock.h"
#include "util/hashtab.h"
#include "util/lists.h"
#include "wmc/wmc.h"
#include "wmc/wmcutil.h"

namespace {

constexpr int kBufSize = 16384;
constexpr int kForgetSeconds = 300;

pthread_mutex_t outputLock = PTHREAD_MUTEX_INITIALIZER;
char outputBuf[kBufSize];

struct syslogEntry {
    listEntry links;  // in "logList"
    hEnt* hashEnt;
    char* digest;  // 40 hexadecimal characters of the last text printed
    int64_t lastTime;
};

struct KeyedLog {
    hTab* table = nullptr;
    listHead* list = nullptr;
    int syslogOn = 0;
    int64_t lastHousekeeping = 0;
    int64_t houseNow = 0;
    int firstUse = 1;
    char buf[kBufSize];
};
KeyedLog keyed;

void freeEntry(void* p) {
    auto* e = static_cast<syslogEntry*>(p);
    free(e->digest);
    free(e);
}

void freeKeyedLog() {
    if (keyed.list != nullptr) {
        listDestroy(keyed.list, freeEntry);
        keyed.list = nullptr;
    }
    if (keyed.table != nullptr) {
        h_freeTab_(keyed.table, H_KEEP_VALUES);
        free(keyed.table);
        keyed.table = nullptr;
    }
}

}  // namespace

void wmc_vlog(int level, const char* format, va_list args) {
    pthread_mutex_lock(&outputLock);
    bool pass = level < LOG_DEBUG || _gparams.debug;
    if (pass && (_gparams.mode & WMC_MODE_CONF_ONLY) && !(_gparams.mode & WMC_MODE_LOG_CONF_ONLY) &&
        !_gparams.debug)
        pass = false;
    if (pass && _gparams.log_filter != nullptr && _gparams.log_filter() != 0)
        pass = false;
    if (pass) {
        if (_gparams.log_handler != nullptr) {
            va_list copy;
            va_copy(copy, args);
            _gparams.log_handler(level, format, copy);
            va_end(copy);
        } else {
            va_list copy;
            va_copy(copy, args);
            vsnprintf(outputBuf, sizeof outputBuf, format, copy);
            va_end(copy);
            fprintf(stderr, "%s\n", outputBuf);
        }
    }
    pthread_mutex_unlock(&outputLock);
}

void wmc_log(int level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    wmc_vlog(level, format, ap);
    va_end(ap);
}

void wmc_logf(int level, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    char* text = nullptr;
    int n = vasprintf(&text, format, ap);
    va_end(ap);
    if (n < 0)
        return;
    wmc_log(level, "%s", text);
    free(text);
}

void wmc_debugmsg(int level, const char* key, const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    if (key == nullptr) {
        wmc_vlog(level, format, ap);
    } else {
        va_list copy;
        va_copy(copy, ap);
        int print = wmc_syslog_filter(level, key, format, copy);
        va_end(copy);
        if (print == 1)
            wmc_vlog(level, format, ap);
    }
    va_end(ap);
}

int wmc_init_syslog() {
    freeKeyedLog();
    if (!_gparams.debug)
        return 0;
    keyed.table = static_cast<hTab*>(calloc(1, sizeof(hTab)));
    keyed.list = listCreate("logList");
    if (keyed.table == nullptr || keyed.list == nullptr) {
        wmc_log(LOG_ERR, "%s: out of memory", __func__);
        free(keyed.table);
        keyed.table = nullptr;
        if (keyed.list != nullptr)
            listFree(keyed.list);
        keyed.list = nullptr;
        return -1;
    }
    h_initTab(keyed.table, 10240);
    return 0;
}

int wmc_reset_syslog() {
    keyed.syslogOn = 0;
    if (_gparams.debug && isLogLevelOn_(LOG_DEBUG) && wmc_init_syslog() == 0 &&
        keyed.table != nullptr)
        keyed.syslogOn = 1;
    else
        freeKeyedLog();
    return 0;
}

void wmc_syslog_houseKeeping() {
    if (!keyed.syslogOn || keyed.list == nullptr)
        return;
    keyed.houseNow = pfTime();
    if (keyed.lastHousekeeping != 0 && keyed.houseNow - keyed.lastHousekeeping < kForgetSeconds)
        return;
    keyed.lastHousekeeping = keyed.houseNow;
    wmc_log(LOG_DEBUG, "%s: before %d", __func__, keyed.list->numEnts);
    auto* head = listRing(keyed.list);
    for (listEntry* cur = head->forw; cur != head;) {
        listEntry* next = cur->forw;
        auto* e = reinterpret_cast<syslogEntry*>(cur);
        if (e->lastTime > 0 && keyed.houseNow - e->lastTime > kForgetSeconds) {
            listRemoveEntry(keyed.list, e);
            h_delEnt_(keyed.table, e->hashEnt);
            freeEntry(e);
        }
        cur = next;
    }
    wmc_log(LOG_DEBUG, "%s: after %d", __func__, keyed.list->numEnts);
}

int wmc_syslog_filter(int level, const char* key, const char* format, va_list args) {
    if (keyed.firstUse) {
        wmc_reset_syslog();
        keyed.firstUse = 0;
    }
    if (!keyed.syslogOn || level < LOG_DEBUG || key == nullptr || key[0] == '\0')
        return 1;
    wmc_syslog_houseKeeping();
    int n = vsnprintf(keyed.buf, sizeof keyed.buf, format, args);
    if (n < 0)
        return 1;
    int len = n < kBufSize ? n : kBufSize - 1;
    const char* digest = shaDigest(keyed.buf, len);
    if (digest == nullptr)
        return 1;
    int isNew = 0;
    hEnt* ent = h_addEnt_(keyed.table, key, &isNew);
    if (ent == nullptr)
        return 1;
    int result;
    syslogEntry* e;
    if (isNew || ent->value == nullptr) {
        e = static_cast<syslogEntry*>(calloc(1, sizeof(syslogEntry)));
        if (e == nullptr) {
            h_delEnt_(keyed.table, ent);
            return 1;
        }
        e->hashEnt = ent;
        ent->value = e;
        listInsertEntryAtBack(keyed.list, e);
        result = 1;
    } else {
        e = static_cast<syslogEntry*>(ent->value);
        result = (e->digest == nullptr || strcmp(e->digest, digest) != 0) ? 1 : 0;
        free(e->digest);
        e->digest = nullptr;
    }
    e->digest = strdup(digest);
    e->lastTime = pfTime();
    return result;
}

void wmc_syslog_fini() {
    freeKeyedLog();
    keyed.syslogOn = 0;
}

void wmcUtilReset_() {
    wmc_syslog_fini();
    keyed.lastHousekeeping = 0;
    keyed.houseNow = 0;
    keyed.firstUse = 1;
}
