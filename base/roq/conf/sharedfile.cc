// The shared file reader: the choice and opening of the file (with the
// retrying open the cluster file and the host cache file share), its
// checksum, the section loop with its "#include" files, and the HostType,
// HostModel and Cluster sections.  The Resource and NewIndex sections are
// in resourcesect.cc.
//
// The checksum is compared between the masters of different clusters, so
// its arithmetic is kept bit for bit: signed bytes, a signed 32-bit line
// sum, and a 16-bit right rotation per byte.
#include "base/roq/conf/sharedfile.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/confsection.h"
#include "base/roq/conf/exit.h"
#include "base/roq/conf/hosttype.h"
#include "base/roq/conf/infofill.h"
#include "base/roq/conf/keytable.h"
#include "base/roq/conf/resourcesect.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/sectionrows.h"
#include "base/roq/conf/startvars.h"
#include "msg/namecache.h"
#include "util/confread.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/strutil.h"

uint16_t sharedCheckSum = 0;
int serversColumnSeen = 0;

const char kIllegalNameChars[] = ",.!-=+*/[]@:&|{}'`\"";

namespace {

// The found flags of one reading; an included file's sections set the same.
struct sharedFound {
    int hostModel;
    int resource;
    int cluster;
    int hostType;
    int indicesOk;  // starts at 1
};

bool hostModelReaderStarted = false;

int paramInt(const char* text, int unset) {
    return text != nullptr ? atoi(text) : unset;
}

// The checksum of an open file, from its current position.
uint16_t checkSumOf(FILE* fp) {
    uint16_t sum = 0;
    // One count for the whole file: the byte-order mark is looked for
    // before its first line only, not asked of the file at every line.
    int lines = 0;
    for (char* line; (line = readNonBlankLine_(fp, &lines, 1)) != nullptr;) {
        int32_t s = 0;
        for (const char* c = line; *c; c++) {
            if (*c == ' ' || *c == '\t' || *c == '(' || *c == ')' || *c == '[' || *c == ']')
                continue;
            s += static_cast<signed char>(*c);
        }
        for (int i = 0; i < 4; i++) {
            unsigned rotated = (sum >> 1) | ((sum & 1u) << 15);
            sum = static_cast<uint16_t>(rotated + (static_cast<uint32_t>(s) & 0xffu));
            s >>= 8;
        }
    }
    return sum;
}

bool startsWithDigit(const char* name) {
    return name != nullptr && isdigit(static_cast<unsigned char>(name[0]));
}

// The type names of NQX_WINDOWS_HOST_TYPES must be defined, the three
// built-in Windows types excepted.
void checkWindowsHostTypes(const char* reader, const char* fname) {
    const char* setting = nqParamValue(NQP_NQX_WINDOWS_HOST_TYPES);
    if (setting == nullptr || *setting == '\0')
        return;
    char* copy = strdup(setting);
    if (copy == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", reader, "malloc");
        ExitOnLogoff(reader);
    }
    char missing[512] = "";
    char* save = nullptr;
    for (char* w = strtok_r(copy, " \t", &save); w != nullptr;
         w = strtok_r(nullptr, " \t", &save)) {
        if (strcmp(w, "NTX86") == 0 || strcmp(w, "NTX64") == 0 || strcmp(w, "NTIA64") == 0)
            continue;
        bool defined = false;
        for (int i = 0; i < allInfo.nTypes && !defined; i++)
            defined = strcmp(allInfo.hostTypes[i], w) == 0;
        if (!defined) {
            strnCat_(missing, sizeof missing, w);
            strnCat_(missing, sizeof missing, " ");
        }
    }
    free(copy);
    if (missing[0] != '\0') {
        nq_logmsg(LOG_ERR,
                  "%s: %s: the host type defined by NQX_WINDOWS_HOST_TYPES %s should also be "
                  "defined in nqx.shared.",
                  reader, fname, missing);
        confCheckResult = -2;
    }
}

// The section loop of the shared file and of its included files.
// Returns 0, or -2 when an included file has an unclosed section.
int readSections(FILE* fp, int* lineNum, const char* fname, int inInclude, const char* reader,
                 sharedFound* found) {
    int sectionSeen = 0;
    int includeRefused = 0;
    for (char* rest; (rest = getBeginLineFilterInclude(fp, lineNum, &sectionSeen, fname, &inInclude,
                                                       &includeRefused)) != nullptr;) {
        char* word = readNextWord_(&rest);
        if (word == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s(%d): Section name expected after Begin; ignoring section",
                      reader, fname, *lineNum);
            confCheckResult = -2;
            doSkipSection(fp, lineNum, fname, "unknown");
            continue;
        }
        std::string name = word;
        const char* n = name.c_str();
        if (strcasecmp(n, "host") == 0) {
            nq_logmsg(LOG_INFO, "%s: %s(%d): section %s no longer needed in this version, ignored",
                      inInclude ? "readIncludeShared()" : "readShared", fname, *lineNum, n);
        } else if (strcasecmp(n, "hosttype") == 0) {
            if (dotypelist(fp, lineNum, fname, inInclude))
                found->hostType = 1;
        } else if (strcasecmp(n, "hostmodel") == 0) {
            if (dohostmodel(fp, lineNum, fname, inInclude))
                found->hostModel = 1;
        } else if (strcasecmp(n, "resource") == 0) {
            if (doresources(fp, lineNum, fname, inInclude))
                found->resource = 1;
        } else if (strcasecmp(n, "cluster") == 0) {
            if (doclist(fp, lineNum, fname, inInclude))
                found->cluster = 1;
        } else if (strcasecmp(n, "newindex") == 0) {
            if (!doindex(fp, lineNum, fname, inInclude))
                found->indicesOk = 0;
        } else if (strcasecmp(n, "#include") == 0) {
            int at = *lineNum;
            char path[4096];
            if (getIncludeFileName(&rest, path, fname, at) != 1 ||
                checkFilePathAndPermission(fname, path, at) != 0) {
                confCheckResult = -2;
                continue;
            }
            int rc = readIncludeShared(fname, at, path, &found->hostModel, &found->resource,
                                       &found->cluster, &found->hostType, &found->indicesOk);
            if (rc == -2) {
                confCheckResult = -2;
                return -2;
            }
            if (rc == -1)
                confCheckResult = -2;
        } else {
            nq_logmsg(LOG_ERR, "%s: %s(%d): Invalid section name %s; ignoring section", reader,
                      fname, *lineNum, n);
            confCheckResult = -2;
            doSkipSection(fp, lineNum, fname, n);
        }
    }
    if (includeRefused)
        confCheckResult = -2;
    return 0;
}

}  // namespace

int hasIllegalNameChar(const char* name) {
    return name != nullptr && strpbrk(name, kIllegalNameChars) != nullptr ? 1 : 0;
}

float hostModelRowFactor(const char* reader, const char* fname, int lineNum, const char* name,
                         const char* factorText) {
    const float factor =
        factorText && isFloatString_(factorText) ? strtof(factorText, nullptr) : 0.0f;
    if (!(factor > 0.0f)) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): Bad cpuFactor for host model %s, ignoring line", reader,
                  fname, lineNum, name);
        return 0.0f;
    }
    if (hasIllegalNameChar(name)) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): illegal character (one of %s), ignoring model %s", reader,
                  fname, lineNum, kIllegalNameChars, name);
        return 0.0f;
    }
    return factor;
}

std::vector<std::string> architectureWords(const char* text) {
    std::vector<std::string> words;
    for (const char* p = text ? text : ""; *p != '\0';) {
        while (*p == ' ' || *p == '\t')
            p++;
        const char* start = p;
        while (*p != '\0' && *p != ' ' && *p != '\t')
            p++;
        if (p > start)
            words.emplace_back(start, p);
    }
    return words;
}

bool resNameShapeRefused(const char* reader, const char* fname, int lineNum, const char* name) {
    if (hasIllegalNameChar(name)) {
        nq_logmsg(LOG_ERR,
                  "%s: %s(%d): illegal character (one of %s): in resource name:%s, section "
                  "resource, ignoring line",
                  reader, fname, lineNum, kIllegalNameChars, name);
        return true;
    }
    if (isdigit(static_cast<unsigned char>(name[0]))) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): Resource name <%s> begun with a digit is illegal; ignored",
                  reader, fname, lineNum, name);
        return true;
    }
    return false;
}

int confRetryNumber() {
    const char* host = nq_getmyhostname2();
    int sum = 0;
    for (const char* c = host ? host : ""; *c; c++)
        sum += static_cast<signed char>(*c);
    int r = sum % 122;
    if (r < 0)
        r += 122;
    if (r < 65)
        r += 65;
    return r;
}

FILE* confOpen(const char* path, const char* mode) {
    int tries = paramInt(roqParams[RQP_ZEB_CONF_RETRY_MAX].value, 0);
    int interval = paramInt(roqParams[RQP_ZEB_CONF_RETRY_INT].value, 30);
    for (;;) {
        FILE* fp = fopen(path, mode);
        if (fp != nullptr)
            return fp;
        if (errno == ENOENT || tries < 1)
            return nullptr;
        int r = confRetryNumber();
        int saved = errno;
        nq_logmsg(LOG_ERR, "%s: %m Still trying ...", path);
        float ms = static_cast<float>(r) / 90.0f * static_cast<float>(interval) * 1000.0f;
        millisleep_(ms >= static_cast<float>(INT_MAX) ? INT_MAX : static_cast<int>(ms));
        errno = saved;
        tries--;
    }
}

int configCheckSum(const char* path, uint16_t* sum) {
    FILE* fp = fopen(path, "r");
    if (fp == nullptr) {
        nq_logmsg(LOG_ERR, "%s: Cannot open '%s' %m.", "configCheckSum()", path);
        return -1;
    }
    uint16_t s = checkSumOf(fp);
    fclose(fp);
    if (sum != nullptr)
        *sum = s;
    return 0;
}

int readShared() {
    static const char reader[] = "readShared()";

    initResTable();

    std::string path;
    FILE* fp = nullptr;
    const char* zebDir = nqParamValue(NQP_ZEB_CONFDIR);
    if (zebDir != nullptr) {
        path = std::string(zebDir) + "/zeb.shared";
        fp = confOpen(path.c_str(), "r");
    }
    if (fp == nullptr) {
        const char* nqxDir = nqParamValue(NQP_NQX_CONFDIR);
        path = std::string(nqxDir ? nqxDir : "") + "/nqx.shared";
        fp = confOpen(path.c_str(), "r");
    }
    if (fp == nullptr) {
        const int err = errno;
        nq_logmsg(LOG_ERR, "%s: Cannot open '%s' %m.", reader, path.c_str());
        if (const std::string note = relativeConfDirNote(path); !note.empty()) {
            errno = err;
            nq_logmsg(LOG_WARNING, "%s: %s: %m%s.", reader, path.c_str(), note.c_str());
        }
        return -1;
    }
    fclose(fp);

    if (configCheckSum(path.c_str(), &sharedCheckSum) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", reader, "configCheckSum");
        return -1;
    }

    fp = fopen(path.c_str(), "r");
    if (fp == nullptr) {
        nq_logmsg(LOG_ERR, "%s: Can't open configuration file <%s>: %m", reader, path.c_str());
        return -1;
    }
    sharedFound found = {0, 0, 0, 0, 1};
    int lineNum = 0;
    int rc = readSections(fp, &lineNum, path.c_str(), 0, reader, &found);
    fclose(fp);
    if (rc == -2)
        return -1;

    const char* p = path.c_str();
    if (!found.hostModel)
        nq_logmsg(LOG_ERR, "%s: HostModel section missing or invalid in %s", reader, p);
    if (!found.resource)
        nq_logmsg(LOG_ERR, "%s: Warning: Resource section missing or invalid in %s", reader, p);
    if (!found.hostType)
        nq_logmsg(LOG_ERR, "%s: HostType section missing or invalid", p);
    if (!found.indicesOk)
        nq_logmsg(LOG_ERR, "%s: Warning: attempt to define too many new indices", p);
    if (!found.cluster)
        nq_logmsg(LOG_ERR, "%s: Cluster section missing or invalid", p);
    int extOk = addBuiltInExtRes();
    if (!extOk)
        nq_logmsg(LOG_ERR, "%s: Cluster predefined external resource invalid", p);

    return found.hostModel && found.resource && found.cluster && found.hostType && extOk ? 0 : -1;
}

int readIncludeShared(const char* includer, int lineNum, const char* path, int* hostModelFound,
                      int* resourceFound, int* clusterFound, int* hostTypeFound, int* indicesOk) {
    static const char reader[] = "readIncludeShared()";
    FILE* fp = confOpen(path, "r");
    if (fp == nullptr) {
        nq_logmsg(LOG_ERR,
                  "%s: %s around line %d: Cannot open included configuration file <%s> due to the "
                  "following error: %m. #include line ignored.",
                  reader, includer, lineNum, path);
        confCheckResult = -2;
        return -1;
    }
    int at = 0;
    char* unclosed = nullptr;
    if (findUnclosedSection(fp, &at, &unclosed) == 0) {
        nq_logmsg(LOG_ERR, "%s: %s around line %d: Section %s incomplete in include file.", reader,
                  path, at, unclosed ? unclosed : "");
        free(unclosed);
        confCheckResult = -2;
        fclose(fp);
        return -2;
    }
    rewind(fp);
    sharedFound found = {*hostModelFound, *resourceFound, *clusterFound, *hostTypeFound,
                         *indicesOk};
    int lines = 0;
    readSections(fp, &lines, path, 1, reader, &found);
    fclose(fp);
    *hostModelFound = found.hostModel;
    *resourceFound = found.resource;
    *clusterFound = found.cluster;
    *hostTypeFound = found.hostType;
    *indicesOk = found.indicesOk;
    return 0;
}

int readIncludeLine(void* unused, int* lineNum, const char* fname, char* rest, int* hostModelFound,
                    int* resourceFound, int* clusterFound, int* hostTypeFound, int* indicesOk) {
    (void)unused;
    char path[4096];
    char* cursor = rest;
    if (getIncludeFileName(&cursor, path, fname, *lineNum) != 1 ||
        checkFilePathAndPermission(fname, path, *lineNum) != 0)
        return 0;
    int rc = readIncludeShared(fname, *lineNum, path, hostModelFound, resourceFound, clusterFound,
                               hostTypeFound, indicesOk);
    if (rc == -2)
        return -1;
    return rc == 0 ? 1 : 0;
}

bool dotypelist(FILE* fp, int* lineNum, const char* fname, int inInclude) {
    static const char reader[] = "dotypelist()";
    confKey keys[] = {{"TYPENAME", nullptr, -1}, {nullptr, nullptr, -1}};

    char* line = nextSectionLine(fp, lineNum, fname, inInclude);
    if (line == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", reader, fname, *lineNum,
                  "HostType");
        confCheckResult = -2;
        return false;
    }
    if (atSectionEnd(line, fname, lineNum, "HostType"))
        return false;

    // Rows 0 and 1 exist whatever the file defines.
    if (allInfo.nTypes < 2 || shortInfo.nTypes < 2)
        addPredefinedHostTypes();

    const sectionAt at = {fp, lineNum, fname, "HostType", reader};
    if (strchr(line, '=') != nullptr) {
        refuseSection(at,
                      "%s: %s(%d): horizontal HostType section not implemented yet, ignoring "
                      "section");
        return false;
    }
    if (!matchKeywordLine(keys, line, 1)) {
        refuseSection(
            at, "%s: %s(%d): keyword line format error for section HostType, ignoring section");
        return false;
    }
    auto typeRow = [&] {
        const char* name = keys[0].value ? keys[0].value : "";
        if (hasIllegalNameChar(name)) {
            nq_logmsg(LOG_ERR, "%s: %s(%d): illegal character (one of %s), ignoring type %s",
                      reader, fname, *lineNum, kIllegalNameChars, name);
            confCheckResult = -2;
        } else if (startsWithDigit(name)) {
            nq_logmsg(LOG_ERR, "%s: %s(%d): Type name <%s> begun with a digit is illegal; ignored",
                      reader, fname, *lineNum, name);
            confCheckResult = -2;
        } else if (!addHostType(name, fname, *lineNum)) {
            confCheckResult = -2;
        }
        return SECTION_ROW_NEXT;
    };
    if (readSectionRows(
            at, keys, "%s: %s(%d): values do not match keys for section HostType, ignoring line",
            [&] { return nextSectionLine(fp, lineNum, fname, inInclude); },
            typeRow) == SECTION_ROWS_END) {
        checkWindowsHostTypes(reader, fname);
        return true;
    }
    nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", reader, fname, *lineNum,
              "HostType");
    confCheckResult = -2;
    return false;
}

bool dohostmodel(FILE* fp, int* lineNum, const char* fname, int inInclude) {
    static const char reader[] = "dohostmodel()";
    enum { MODELNAME, CPUFACTOR, ARCHITECTURE };
    confKey keys[] = {{"MODELNAME", nullptr, -1},
                      {"CPUFACTOR", nullptr, -1},
                      {"ARCHITECTURE", nullptr, -1},
                      {nullptr, nullptr, -1}};

    if (!hostModelReaderStarted) {
        for (int i = 0; i < NQ_MAX_MODELS; i++) {
            allInfoToFill().modelRefs[i] = 0;
            allInfoToFill().cpuFactor[i] = 1.0f;
        }
        hostModelReaderStarted = true;
    }

    char* line = nextSectionLine(fp, lineNum, fname, inInclude);
    if (line == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", reader, fname, *lineNum,
                  "hostmodel");
        confCheckResult = -2;
        return false;
    }
    if (atSectionEnd(line, fname, lineNum, "HostModel"))
        return false;

    if (allInfo.nModels < 2 || shortInfo.nModels < 2)
        addPredefinedHostModels();

    const sectionAt at = {fp, lineNum, fname, "HostModel", reader};
    if (strchr(line, '=') != nullptr) {
        refuseSection(
            at, "%s: %s(%d): horizontal HostModel section not implemented yet, ignoring section");
        return false;
    }
    // Without a name or a factor column no row could be read.
    if (!matchKeywordLine(keys, line, 0) || keys[MODELNAME].position < 0 ||
        keys[CPUFACTOR].position < 0) {
        refuseSection(
            at, "%s: %s(%d): keyword line format error for section hostmodel, ignoring section");
        return false;
    }
    auto modelRow = [&] {
        const char* name = keys[MODELNAME].value ? keys[MODELNAME].value : "";
        const char* factorText = keys[CPUFACTOR].value;
        const char* arch = keys[ARCHITECTURE].value;
        const float factor = hostModelRowFactor(reader, fname, *lineNum, name, factorText);
        if (factor == 0.0f) {
            confCheckResult = -2;
        } else if (startsWithDigit(name)) {
            nq_logmsg(LOG_ERR, "%s: %s(%d): Model name <%s> begun with a digit is illegal; ignored",
                      reader, fname, *lineNum, name);
            confCheckResult = -2;
        } else {
            bool added = true;
            if (arch != nullptr && *arch != '\0') {
                for (const std::string& w : architectureWords(arch))
                    if (!(added = addHostModel(name, w.c_str(), factor, fname, *lineNum)))
                        break;
            } else {
                added = addHostModel(name, nullptr, factor, fname, *lineNum);
            }
            if (!added) {
                nq_logmsg(LOG_ERR, "%s: %s(%d): Too many host models, ignoring model %s", reader,
                          fname, *lineNum, name);
                confCheckResult = -2;
            }
        }
        return SECTION_ROW_NEXT;
    };
    sectionRowsEnd end = readSectionRows(
        at, keys, "%s: %s(%d): values do not match keys for section hostmodel, ignoring line",
        [&] { return nextSectionLine(fp, lineNum, fname, inInclude); }, modelRow);
    if (end != SECTION_ROWS_EOF)
        return end == SECTION_ROWS_END;
    nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", reader, fname, *lineNum,
              "HostModel");
    confCheckResult = -2;
    return false;
}

bool doclist(FILE* fp, int* lineNum, const char* fname, int inInclude) {
    static const char reader[] = "doclist()";
    enum { CLUSTERNAME, SERVERS };
    confKey keys[] = {
        {"CLUSTERNAME", nullptr, -1}, {"SERVERS", nullptr, -1}, {nullptr, nullptr, -1}};

    char* line = nextSectionLine(fp, lineNum, fname, inInclude);
    if (line == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): section cluster: Premature EOF", reader, fname, *lineNum);
        confCheckResult = -2;
        return false;
    }
    if (atSectionEnd(line, fname, lineNum, "cluster"))
        return false;

    const sectionAt at = {fp, lineNum, fname, "cluster", reader};
    const char* refusal = nullptr;
    if (strchr(line, '=') != nullptr)
        refusal = "%s: %s(%d): horizontal cluster section not implemented yet, ignoring section";
    else if (!matchKeywordLine(keys, line, 0))
        refusal = "%s: %s(%d): keyword line format error for section cluster; ignoring section";
    else if (keys[CLUSTERNAME].position < 0)
        refusal =
            "%s: %s(%d): keyword line: key CLUSTERNAME is missing in section cluster; ignoring "
            "section";
    if (refusal != nullptr) {
        refuseSection(at, refusal);
        return false;
    }
    bool hasServers = keys[SERVERS].position >= 0;
    auto clusterRow = [&] {
        if (hasServers)
            serversColumnSeen = 1;
        const char* name = keys[CLUSTERNAME].value ? keys[CLUSTERNAME].value : "";
        if (addCluster(name, hasServers ? keys[SERVERS].value : nullptr, fname, *lineNum) ==
            nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s around line %d: Ignoring cluster %s", reader, fname,
                      *lineNum, name);
            confCheckResult = -2;
        }
        return SECTION_ROW_NEXT;
    };
    if (readSectionRows(
            at, keys, "%s: %s(%d): values do not match keys for section cluster, ignoring line",
            [&] { return nextSectionLine(fp, lineNum, fname, inInclude); },
            clusterRow) == SECTION_ROWS_END)
        return true;
    nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", reader, fname, *lineNum,
              "cluster");
    confCheckResult = -2;
    return false;
}

void resetSharedFile_() {
    sharedCheckSum = 0;
    serversColumnSeen = 0;
    hostModelReaderStarted = false;
}
