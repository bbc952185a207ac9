// Host types and models, and the best-match search that maps the
// architecture text a host reports to the model that fits it best: the
// longest family prefix, then the longest processor-name prefix, then the
// closest speed.
#include "base/roq/conf/hosttype.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/confsection.h"
#include "base/roq/conf/infofill.h"
#include "base/roq/conf/restable.h"
#include "util/logger.h"

namespace {

const int kMaxFileModels = NQ_MAX_MODELS - 2;  // besides the two predefined rows
const char kUnknown[] = "UNKNOWN_AUTO_DETECT";
const char kDefault[] = "DEFAULT";

// Set once the type "DEFAULT" has been met again after its predefined row.
bool gDefaultTypeRepeated = false;

void copyText(char* to, const char* from, size_t size) {
    snprintf(to, size, "%s", from ? from : "");
}

void appendType(const char* name) {
    sharedInfo& info = allInfoToFill();
    int n = info.nTypes;
    copyText(info.hostTypes[n], name, NQ_NAME_LEN);
    info.nTypes = n + 1;
    shortInfo.hostTypes[shortInfo.nTypes] = info.hostTypes[n];
    shortInfo.nTypes++;
}

void appendModel(const char* name, const char* arch, float cpuFactor) {
    sharedInfo& info = allInfoToFill();
    int n = info.nModels;
    copyText(info.hostModels[n], name, NQ_NAME_LEN);
    copyText(info.hostArchs[n], arch, NQ_ARCH_LEN);
    info.cpuFactor[n] = cpuFactor;
    info.modelRefs[n] = 0;
    info.nModels = n + 1;
    if (shortInfo.nModels < NQ_MAX_MODELS) {
        shortInfo.hostModels[shortInfo.nModels] = info.hostModels[n];
        shortInfo.cpuFactors[shortInfo.nModels] = cpuFactor;
        shortInfo.nModels++;
    }
}

// The speed of an architecture text: the value of the leading digits after
// its first "_", 0 when there is none; saturated to the range of long.
long long archSpeed(const char* arch) {
    const char* us = strchr(arch, '_');
    if (us == nullptr)
        return 0;
    errno = 0;
    long long v = strtoll(us + 1, nullptr, 10);
    return v;
}

// The text after the last "_".
const char* archLastField(const char* arch) {
    const char* us = strrchr(arch, '_');
    return us ? us + 1 : arch;
}

long long distance(long long a, long long b) {
    // Speeds come from strtoll and may be extreme; avoid overflow.
    if ((a >= 0) == (b >= 0))
        return a > b ? a - b : b - a;
    unsigned long long d =
        a > b ? static_cast<unsigned long long>(a) - b : static_cast<unsigned long long>(b) - a;
    return d > static_cast<unsigned long long>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(d);
}

}  // namespace

void addPredefinedHostTypes() {
    allInfoToFill().nTypes = 0;
    shortInfo.nTypes = 0;
    gDefaultTypeRepeated = false;
    appendType(kUnknown);
    appendType(kDefault);
}

void addPredefinedHostModels() {
    allInfoToFill().nModels = 0;
    shortInfo.nModels = 0;
    appendModel(kUnknown, kUnknown, 1.0f);
    appendModel(kDefault, kDefault, 1.0f);
}

bool addHostType(const char* name, const char* file, int line) {
    static const char fname[] = "addHostType()";
    if (name == nullptr)
        name = "";
    if (strlen(name) >= NQ_NAME_LEN) {
        nq_logmsg(LOG_ERR,
                  "%s: %s around line %d: Name %s is too long (maximum is %d chars); ignoring "
                  "host type",
                  fname, file, line, name, NQ_NAME_LEN - 1);
        confCheckResult = -2;
        return true;
    }
    if (allInfo.nTypes >= NQ_MAX_TYPES) {
        nq_logmsg(LOG_ERR,
                  "%s: %s around line %d: Too many host types defined in section HostType. You "
                  "can only define up to %d host types; host type %s ignored",
                  fname, file, line, NQ_MAX_TYPES, name);
        return false;
    }
    if (findHostTypeNo(name) >= 0) {
        if (strcmp(name, kDefault) != 0 || gDefaultTypeRepeated) {
            nq_logmsg(LOG_ERR, "%s: %s around line %d: host type %s multiply defined", fname, file,
                      line, name);
            return false;
        }
        // The file may name DEFAULT once; the predefined row keeps
        // answering lookups.
        gDefaultTypeRepeated = true;
    }
    appendType(name);
    return true;
}

bool addHostModel(const char* name, const char* arch, float cpuFactor, const char* file, int line) {
    static const char fname[] = "addHostModel()";
    if (name == nullptr)
        name = "";
    if (arch != nullptr && *arch == '\0')
        arch = nullptr;
    if (strlen(name) >= NQ_NAME_LEN) {
        nq_logmsg(LOG_ERR,
                  "%s: %s around line %d: Name %s is too long (maximum is %d chars); ignoring "
                  "host model",
                  fname, file, line, name, NQ_NAME_LEN - 1);
        confCheckResult = -2;
        return true;
    }
    if (arch != nullptr && strlen(arch) >= NQ_ARCH_LEN) {
        nq_logmsg(LOG_ERR,
                  "%s: %s around line %d: Host architecture %s is too long (maximum is %d "
                  "chars); ignoring host model %s",
                  fname, file, line, arch, NQ_ARCH_LEN - 1, name);
        confCheckResult = -2;
        return true;
    }
    if (allInfo.nModels >= NQ_MAX_MODELS) {
        nq_logmsg(LOG_ERR,
                  "%s: %s around line %d: Too many host models defined in section HostModel. "
                  "You can only define up to %d host models; host model %s ignored",
                  fname, file, line, kMaxFileModels, name);
        return false;
    }
    if (strcmp(name, kDefault) == 0) {
        // DEFAULT is the predefined row 1: the line sets its architecture
        // and CPU factor.
        if (allInfo.nModels < 2)
            addPredefinedHostModels();
        copyText(allInfoToFill().hostArchs[1], arch ? arch : kDefault, NQ_ARCH_LEN);
        allInfoToFill().cpuFactor[1] = cpuFactor;
        shortInfo.cpuFactors[1] = cpuFactor;
        return true;
    }
    if (arch != nullptr) {
        if (findArchNo(arch) >= 0) {
            nq_logmsg(LOG_ERR, "%s: %s around line %d: host architecture %s defined multiple times",
                      fname, file, line, arch);
            confCheckResult = -2;
            return true;
        }
    } else if (findHostModelNo(name) >= 0) {
        nq_logmsg(LOG_ERR, "%s: %s around line %d: host model %s multiply defined", fname, file,
                  line, name);
        confCheckResult = -2;
        return true;
    }
    appendModel(name, arch, cpuFactor);
    return true;
}

int findHostTypeNo(const char* name) {
    if (name == nullptr)
        return -1;
    for (int i = 0; i < allInfo.nTypes && i < NQ_MAX_TYPES; i++)
        if (strcmp(allInfo.hostTypes[i], name) == 0)
            return i;
    return -1;
}

int findHostModelNo(const char* name) {
    if (name == nullptr)
        return -1;
    for (int i = 0; i < allInfo.nModels && i < NQ_MAX_MODELS; i++)
        if (strcmp(allInfo.hostModels[i], name) == 0)
            return i;
    return -1;
}

int findRemoteModelNo(const char* name) {
    return findHostModelNo(name);
}

int findShortInfoHostTypeNo(const char* name) {
    if (name == nullptr)
        return -1;
    for (int i = 0; i < shortInfo.nTypes && i < NQ_MAX_TYPES; i++)
        if (shortInfo.hostTypes[i] != nullptr && strcmp(shortInfo.hostTypes[i], name) == 0)
            return i;
    return -1;
}

int findArchNo(const char* text) {
    if (text == nullptr)
        return -1;
    for (int i = 0; i < allInfo.nModels && i < NQ_MAX_MODELS; i++)
        if (strcmp(allInfo.hostArchs[i], text) == 0)
            return i;
    return -1;
}

int archFieldCount(const char* text) {
    if (text == nullptr)
        return 0;
    int n = 1;
    for (const char* p = text; *p != '\0'; p++)
        if (*p == '_')
            n++;
    return n;
}

int isAsciiLetter(const char* text) {
    if (text == nullptr)
        return 0;
    char c = text[0];
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

void countModelRef(int to) {
    if (to >= 0 && to < NQ_MAX_MODELS)
        allInfoToFill().modelRefs[to]++;
}

void moveModelRef(int from, int to) {
    sharedInfo& info = allInfoToFill();
    if (from >= 0 && from < NQ_MAX_MODELS && info.modelRefs[from] > 0)
        info.modelRefs[from]--;
    if (to >= 0 && to < NQ_MAX_MODELS)
        info.modelRefs[to]++;
}

char* stripNonAlnum(char* text) {
    if (text == nullptr)
        return text;
    char* out = text;
    for (const char* p = text; *p != '\0'; p++) {
        char c = *p;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
            *out++ = c;
    }
    *out = '\0';
    return text;
}

int archBestMatch(const char* s) {
    if (s == nullptr)
        return -1;
    const int nModels = allInfo.nModels < NQ_MAX_MODELS ? allInfo.nModels : NQ_MAX_MODELS;
    auto arch = [](int j) { return static_cast<const char*>(allInfo.hostArchs[j]); };

    // 1. Family, speed and processor name of the text.
    const char* us = strchr(s, '_');
    std::string family = us ? std::string(s, us - s) : std::string(s);
    long long speed = archSpeed(s);
    std::string proc = archFieldCount(s) == 3 ? std::string(archLastField(s)) : std::string();
    const char* F = family.c_str();
    const char* P = proc.c_str();

    // 2. The longest family prefix that some model shares; a later model
    // must agree with the prefix found so far.
    size_t L = 0;
    for (int j = 0; j < nModels; j++) {
        const char* a = arch(j);
        if (strncmp(s, a, L) != 0)
            continue;
        while (F[L] != '\0' && a[L] != '\0' && F[L] == a[L])
            L++;
    }
    if (L == 0)
        return -1;

    // 3. Candidates sharing that prefix.
    std::vector<int> C;
    for (int j = 0; j < nModels; j++)
        if (strncmp(arch(j), F, L) == 0)
            C.push_back(j);

    // 4. The longest processor-name prefix among three-field candidates.
    size_t M = 1;
    for (int j : C) {
        if (archFieldCount(arch(j)) != 3)
            continue;
        const char* T = archLastField(arch(j));
        if (strncmp(P, T, M) != 0)
            continue;
        while (P[M] != '\0' && T[M] != '\0' && P[M] == T[M])
            M++;
    }

    // 5. Candidates with that processor-name prefix (or, for a text without
    // a processor name, the candidates without one).
    std::vector<int> C2;
    for (int j : C) {
        bool three = archFieldCount(arch(j)) == 3;
        if ((three && strncmp(archLastField(arch(j)), P, M) == 0) || (!three && *P == '\0'))
            C2.push_back(j);
    }
    const std::vector<int>& pool = C2.empty() ? C : C2;

    // 6. The starting choice.
    int choice = pool.front();
    long long best = archSpeed(arch(choice));
    if (choice == 0) {
        choice = -1;
        best = 0;
    }

    // 7. The closest speed (or, without a speed, the fastest); later
    // candidates win ties.  Row 0 is never chosen.
    for (int j : pool) {
        if (j == 0)
            continue;
        long long sp = archSpeed(arch(j));
        bool better = speed != 0 ? distance(speed, sp) <= distance(speed, best) : sp >= best;
        if (better) {
            choice = j;
            best = sp;
        }
    }
    return choice;
}

int doarchNameToNo(const char* text) {
    static const char fname[] = "doarchNameToNo";
    if (!isAsciiLetter(text))
        return -1;
    for (int i = 2; i < allInfo.nModels && i < NQ_MAX_MODELS; i++) {
        if (strcmp(allInfo.hostArchs[i], text) == 0)
            return i;
    }
    int r = archBestMatch(text);
    if (r < 0) {
        nq_logmsg(LOG_WARNING, "%s: Unknown host architecture <%s>, using <DEFAULT>", fname, text);
        return 1;
    }
    if (strcmp(text, allInfo.hostArchs[r]) != 0 && (logClass & LC_EXEC))
        nq_logmsg(LOG_WARNING,
                  "%s: Unknown host architecture <%s>, using best match <%s>, model <%s>", fname,
                  text, allInfo.hostArchs[r], allInfo.hostModels[r]);
    return r;
}

void resetHostTypes_() {
    gDefaultTypeRepeated = false;
}
