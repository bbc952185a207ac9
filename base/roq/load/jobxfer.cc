// Reporters of shared instances are chosen by the master, because it must
// pick exactly one host per instance or several external programs would
// fight over a value.  (The job-transfer notice itself is placement's,
// base/roq/place/loadadj.cc.)
#include "base/roq/load/jobxfer.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/exit.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/load/masterann.h"
#include "base/roq/serve/permcheck.h"
#include "msg/rec_place.h"
#include "util/logger.h"
#include "util/strutil.h"

void announceEroqInstance() {
    static const char fname[] = "announceEroqInstance";
    const bool skipNetwork = roqParams[RQP_NQX_WQ_NETWORK_NUM].value != nullptr;
    int number = 0;
    for (sharedResInstRec* r = sharedResInstList; r != nullptr; r = r->next, number++) {
        if (skipNetwork && r->resName != nullptr &&
            (strcmp(r->resName, "wqnsd") == 0 || strcmp(r->resName, "wq_network") == 0))
            continue;
        hostNode* host = nullptr;
        for (int i = 0; i < r->nHosts && host == nullptr; i++)
            if (r->hosts[i] != nullptr && r->hosts[i]->infoValid == 1)
                host = r->hosts[i];
        if (host == nullptr)
            continue;
        host->callEroq = 1;
        const int word = number / 32;
        const int need = word + 1;
        if (host->instanceWords < need) {
            auto* grown = static_cast<uint32_t*>(
                myrealloc(host->instanceBits, static_cast<size_t>(need) * sizeof(uint32_t)));
            if (grown == nullptr) {
                nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "realloc");
                ExitOnLogoff(fname);
            }
            std::fill(grown + host->instanceWords, grown + need, 0u);
            host->instanceBits = grown;
            host->instanceWords = need;
        }
        if (host->instanceWordsUsed < need)
            host->instanceWordsUsed = need;
        host->instanceBits[word] |= 1u << (number % 32);
        if (logClass & LC_EROQ)
            nq_logmsg(LOG_DEBUG, "%s: setting %s->callEroq %d", fname, host->hostName, word);
    }
}

int copyEroqWords(masterReg* reg, const hostNode* host) {
    reg->count = 0;
    reg->words = nullptr;
    const int n = host->instanceBits != nullptr ? host->instanceWordsUsed : 0;
    if (n <= 0)
        return 0;
    auto* words = static_cast<uint32_t*>(malloc(static_cast<size_t>(n) * sizeof(uint32_t)));
    if (words == nullptr)
        return -1;
    memcpy(words, host->instanceBits, static_cast<size_t>(n) * sizeof(uint32_t));
    reg->count = n;
    reg->words = words;
    return 0;
}
