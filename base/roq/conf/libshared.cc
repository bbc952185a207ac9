// The library's reader of a shared file (libshared.h).  It reads with the
// daemon's section helpers; those mark the daemon's check status, which the
// library does not keep, so every reading puts the status back as it found
// it.
#include "base/roq/conf/libshared.h"

#include <strings.h>

#include <cctype>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "base/roq/conf/confsection.h"
#include "base/roq/conf/keytable.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/sectionrows.h"
#include "base/roq/conf/sharedfile.h"
#include "util/confread.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/strutil.h"

namespace nqlib {
namespace {

const int kFirstTableSize = 1000;

sharedInfo libInfo;
int tableSize = 0;
nqSharedConfig* result = nullptr;
bool predefinedParsed = false;

// The daemon's check status, put back when the reading ends.
struct CheckStatusKept {
    int saved = confCheckResult;
    ~CheckStatusKept() { confCheckResult = saved; }
};

// The file server's refusal of new connections has no counterpart on this
// system's file systems but the process's own descriptor limit.
bool noMoreConnections(int err) {
    return err == EMFILE || err == ENFILE;
}

void copyText(char* out, size_t size, const char* text) {
    strCopyTerm_(out, text ? text : "", size);
}

bool present(const confKey& k) {
    return k.position != -1 && k.value != nullptr && k.value[0] != '\0';
}

// The result record, made on first use.
bool haveResult(const char* reader) {
    if (result == nullptr)
        result = static_cast<nqSharedConfig*>(calloc(1, sizeof(nqSharedConfig)));
    if (result == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", reader, "malloc");
        nqerrno = NQE_NO_MEM;
        return false;
    }
    result->info = &libInfo;
    return true;
}

void emptyClusters() {
    if (result == nullptr)
        return;
    for (int i = 0; i < result->numClusters; i++) {
        free(result->clusterNames[i]);
        free(result->servers[i]);
    }
    free(result->clusterNames);
    free(result->servers);
    result->clusterNames = nullptr;
    result->servers = nullptr;
    result->numClusters = 0;
}

void emptyRecords() {
    free(libInfo.resTable);
    libInfo.resTable = nullptr;
    libInfo.nRes = 0;
    tableSize = 0;
    libInfo.nTypes = 0;
    libInfo.nModels = 0;
    libInfo.numIndx = 0;
    libInfo.numUsrIndx = 0;
    emptyClusters();
}

// Room for one more row of the resource table; false after logging.
bool roomForRow(const char* fname) {
    if (libInfo.nRes < tableSize)
        return true;
    int want = tableSize > 0 ? tableSize * 2 : kFirstTableSize;
    auto* grown = static_cast<resourceDef*>(
        realloc(libInfo.resTable, static_cast<size_t>(want) * sizeof(resourceDef)));
    if (grown == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "myrealloc");
        nqerrno = NQE_NO_MEM;
        return false;
    }
    libInfo.resTable = grown;
    tableSize = want;
    return true;
}

void parsePredefinedOnce() {
    if (!predefinedParsed) {
        predefinedParsed = true;
        parsePredefinedResources();
    }
}

// An enabled predefined external resource the Resource section may not
// override: setnprocs and setncores are never counted.
bool isProtectedPredefined(const char* name) {
    const resourceDef* row = nullptr;
    return isPredefinedExtRes(name, &row) && !(row->flags & RESF_SETNPROCS);
}

// The first line of a section: null (after logging) at the end of the file.
char* firstLine(FILE* fp, int* lineNum, const char* fname, int inInclude, const char* reader,
                const char* section) {
    char* line = nextSectionLine(fp, lineNum, fname, inInclude);
    if (line == nullptr)
        nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", reader, fname, *lineNum,
                  section);
    return line;
}

// A horizontal first line in a section that only has a vertical form.
bool refusedHorizontal(FILE* fp, int* lineNum, const char* fname, const char* line,
                       const char* reader, const char* section) {
    if (strchr(line, '=') == nullptr)
        return false;
    nq_logmsg(LOG_ERR,
              "%s: File %s at line %d: Horizontal %s section not implemented yet; use vertical "
              "format; section ignored",
              reader, fname, *lineNum, section);
    doSkipSection(fp, lineNum, fname, section);
    return true;
}

void skipWith(FILE* fp, int* lineNum, const char* fname, const char* section, const char* format,
              const char* reader) {
    nq_logmsg(LOG_ERR, format, reader, fname, *lineNum);
    doSkipSection(fp, lineNum, fname, section);
}

// The rows of a vertical section; true at its End line.  At the end of the
// file the "Premature EOF" message names eofSection.
bool rows(FILE* fp, int* lineNum, const char* fname, int inInclude, const char* reader,
          const char* section, confKey* keys, const char* mismatch,
          const std::function<sectionRowNext()>& row, const char* eofSection, bool* stopped) {
    const sectionAt at = {fp, lineNum, fname, section, reader};
    sectionRowsEnd end = readSectionRows(
        at, keys, mismatch, [&] { return nextSectionLine(fp, lineNum, fname, inInclude); }, row);
    *stopped = end == SECTION_ROWS_STOPPED;
    if (end == SECTION_ROWS_EOF)
        nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", reader, fname, *lineNum,
                  eofSection);
    return end == SECTION_ROWS_END;
}

// The section loop of the file and of its included files.
void readSections(FILE* fp, const char* fname, int inInclude, const char* reader, int* hostModel,
                  int* resource, int* cluster, int* hostType) {
    int lineNum = 0, sectionSeen = 0, includeRefused = 0;
    for (char* rest; (rest = getBeginLineFilterInclude(fp, &lineNum, &sectionSeen, fname,
                                                       &inInclude, &includeRefused)) != nullptr;) {
        char* word = readNextWord_(&rest);
        if (word == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s(%d): Section name expected after Begin; ignoring section",
                      reader, fname, lineNum);
            doSkipSection(fp, &lineNum, fname, "unknown");
            continue;
        }
        const std::string name = word;
        const char* n = name.c_str();
        if (strcasecmp(n, "host") == 0) {
            nq_logmsg(LOG_INFO, "%s: %s(%d): section %s no longer needed in this version, ignored",
                      reader, fname, lineNum, n);
        } else if (strcasecmp(n, "hosttype") == 0) {
            if (do_HostTypes(fp, &lineNum, fname, inInclude))
                *hostType = 1;
        } else if (strcasecmp(n, "hostmodel") == 0) {
            if (do_HostModels(fp, &lineNum, fname, inInclude))
                *hostModel = 1;
        } else if (strcasecmp(n, "resource") == 0) {
            if (do_Resources(fp, &lineNum, fname, inInclude))
                *resource = 1;
        } else if (strcasecmp(n, "cluster") == 0) {
            if (do_Clusters(fp, &lineNum, fname, inInclude))
                *cluster = 1;
        } else if (strcasecmp(n, "newindex") == 0) {
            do_Index(fp, &lineNum, fname, inInclude);
        } else if (strcasecmp(n, "#include") == 0 && !inInclude) {
            readIncludeLine(nullptr, &lineNum, fname, rest, hostModel, resource, cluster, hostType);
        } else {
            nq_logmsg(LOG_ERR, "%s: %s(%d): Invalid section name %s; ignoring section", reader,
                      fname, lineNum, n);
            doSkipSection(fp, &lineNum, fname, n);
        }
    }
}

}  // namespace

sharedInfo* sharedRecord() {
    return &libInfo;
}

int resNameIndex(const char* name) {
    if (name == nullptr)
        return -1;
    for (int i = 0; i < libInfo.nRes; i++)
        if (strcmp(libInfo.resTable[i].name, name) == 0)
            return i;
    return -1;
}

int valueTypeOf(const char* word) {
    if (word == nullptr)
        return -1;
    if (strcmp(word, "!") == 0)
        return 4;
    int t = valueTypeByName(word);
    return t >= 0 ? t : -1;
}

int initResTable() {
    free(libInfo.resTable);
    libInfo.resTable = nullptr;
    libInfo.nRes = 0;
    tableSize = 0;
    if (!roomForRow("initResTable")) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "initResTable", "malloc");
        return -1;
    }
    libInfo.numIndx = 0;
    libInfo.numUsrIndx = 0;
    for (int i = 0; builtInResources[i].name[0] != '\0'; i++) {
        if (!roomForRow("initResTable"))
            return -1;
        libInfo.resTable[libInfo.nRes++] = builtInResources[i];
        if (builtInResources[i].flags & RESF_DYNAMIC)
            libInfo.numIndx++;
    }
    return 0;
}

int addHostType(const char* name, const char* fname, int lineNum) {
    static const char reader[] = "addHostType";
    if (name == nullptr)
        return 0;
    if (libInfo.nTypes >= NQ_MAX_TYPES) {
        nq_logmsg(LOG_ERR,
                  "%s: %s around line %d: Too many host types defined in section HostType. You "
                  "can only define up to %d host types; host type %s ignored",
                  reader, fname, lineNum, NQ_MAX_TYPES, name);
        return 0;
    }
    for (int i = 0; i < libInfo.nTypes; i++) {
        if (strcmp(libInfo.hostTypes[i], name) == 0) {
            nq_logmsg(LOG_ERR, "%s: %s around line %d: host type %s multiply defined", reader,
                      fname, lineNum, name);
            return 0;
        }
    }
    copyText(libInfo.hostTypes[libInfo.nTypes++], NQ_NAME_LEN, name);
    return 1;
}

int addHostModel(const char* name, const char* arch, float cpuFactor, const char* fname,
                 int lineNum) {
    static const char reader[] = "addHostModel";
    if (name == nullptr)
        return 0;
    if (libInfo.nModels >= NQ_MAX_MODELS) {
        nq_logmsg(LOG_ERR,
                  "%s: %s around line %d: Too many host models defined in section HostModel. You "
                  "can only define up to %d host models; host model %s ignored",
                  reader, fname, lineNum, 1024, name);
        return 0;
    }
    const bool withArch = arch != nullptr && arch[0] != '\0';
    for (int i = 0; withArch && i < libInfo.nModels; i++) {
        if (strcmp(libInfo.hostArchs[i], arch) == 0) {
            nq_logmsg(LOG_ERR,
                      "%s: %s around line %d: Duplicate host architecture type found in section "
                      "HostModel. Architecture type must be unique; host model %s ignored",
                      reader, fname, lineNum, name);
            return 0;
        }
    }
    const int m = libInfo.nModels++;
    copyText(libInfo.hostModels[m], NQ_NAME_LEN, name);
    copyText(libInfo.hostArchs[m], NQ_ARCH_LEN, withArch ? arch : "");
    libInfo.cpuFactor[m] = cpuFactor;
    libInfo.modelRefs[m] = 0;
    return 1;
}

bool setIndex(confKey* keys, const char* fname, int lineNum) {
    static const char reader[] = "setIndex";
    const int interval = keyIndex(keys, "INTERVAL"), increasing = keyIndex(keys, "INCREASING"),
              description = keyIndex(keys, "DESCRIPTION"), nameKey = keyIndex(keys, "NAME");
    if (interval < 0 || increasing < 0 || description < 0 || nameKey < 0)
        return false;
    const char* name = keys[nameKey].value ? keys[nameKey].value : "";
    if (strlen(name) >= NQ_NAME_LEN) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): Name %s is too long (maximum is %d chars); ignoring index",
                  reader, fname, lineNum, name, NQ_NAME_LEN - 1);
        return false;
    }
    if (hasIllegalNameChar(name)) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): illegal character (one of %s), ignoring index %s", reader,
                  fname, lineNum, kIllegalNameChars, name);
        return false;
    }
    int row = resNameIndex(name);
    if (row >= 0) {
        if (!(libInfo.resTable[row].flags & RESF_DYNAMIC)) {
            nq_logmsg(LOG_ERR, "%s: %s(%d): Name %s is not a dynamic resource; ignored", reader,
                      fname, lineNum, name);
            return false;
        }
        nq_logmsg(LOG_ERR,
                  "%s: %s(%d): Name %s reserved or previously defined; overriding previous index "
                  "definition",
                  reader, fname, lineNum, name);
    } else {
        if (!roomForRow(reader))
            return false;
        row = libInfo.nRes++;
        libInfo.numIndx++;
        libInfo.numUsrIndx++;
    }
    resourceDef& def = libInfo.resTable[row];
    memset(&def, 0, sizeof def);
    def.interval = keys[interval].value ? atoi(keys[interval].value) : 0;
    def.orderType = keys[increasing].value && strcasecmp(keys[increasing].value, "y") == 0
                        ? RES_INCR
                        : RES_DECR;
    copyText(def.description, NQ_DESC_LEN, keys[description].value);
    copyText(def.name, NQ_NAME_LEN, name);
    def.valueType = RES_NUMERIC;
    def.flags = RESF_DYNAMIC | RESF_HOSTBASED;
    return true;
}

int nq_addBuiltInExtRes() {
    static const char reader[] = "nq_addBuiltInExtRes";
    parsePredefinedOnce();
    for (int p = 0; p < NUM_PREDEFINED_RESOURCES; p++) {
        if (!predefinedResSwitches[p].enabled)
            continue;
        const resourceDef& src = predefinedResources[p];
        if (resNameIndex(src.name) >= 0) {
            nq_logmsg(LOG_WARNING,
                      "%s: resource %s has defined in external resource, eroq will override "
                      "predefined external resource",
                      reader, src.name);
            continue;
        }
        if (!roomForRow(reader))
            continue;
        resourceDef& def = libInfo.resTable[libInfo.nRes++];
        memset(&def, 0, sizeof def);
        copyText(def.name, NQ_NAME_LEN, src.name);
        copyText(def.description, NQ_DESC_LEN, src.description);
        def.valueType = src.valueType;
        def.orderType = src.orderType;
        def.interval = src.interval;
        def.flags = RESF_HOSTBASED;
        if (src.valueType == RES_NUMERIC && src.interval > 0) {
            def.flags |= RESF_DYNAMIC;
            libInfo.numIndx++;
            libInfo.numUsrIndx++;
        }
    }
    return 1;
}

bool readIncludeLine(void* unused, int* lineNum, const char* fname, char* rest, int* hostModelFound,
                     int* resourceFound, int* clusterFound, int* hostTypeFound) {
    (void)unused;
    char path[4096];
    char* cursor = rest;
    if (getIncludeFileName(&cursor, path, fname, *lineNum) != 1 ||
        checkFilePathAndPermission(fname, path, *lineNum) != 0)
        return false;
    nq_readIncludeshared(fname, *lineNum, path, hostModelFound, resourceFound, clusterFound,
                         hostTypeFound);
    return true;
}

bool do_HostTypes(FILE* fp, int* lineNum, const char* fname, int inInclude) {
    static const char reader[] = "do_HostTypes";
    confKey keys[] = {{"TYPENAME", nullptr, -1}, {nullptr, nullptr, -1}};
    char* line = firstLine(fp, lineNum, fname, inInclude, reader, "hostType");
    if (line == nullptr || atSectionEnd(line, fname, lineNum, "HostType"))
        return false;
    if (refusedHorizontal(fp, lineNum, fname, line, reader, "HostType"))
        return false;
    if (!matchKeywordLine(keys, line, 1)) {
        skipWith(fp, lineNum, fname, "HostType",
                 "%s: %s(%d): keyword line format error for section HostType, ignoring section",
                 reader);
        return false;
    }
    auto row = [&] {
        const char* name = keys[0].value ? keys[0].value : "";
        if (hasIllegalNameChar(name))
            nq_logmsg(LOG_ERR, "%s: %s(%d): illegal character (one of %s), ignoring type %s",
                      reader, fname, *lineNum, kIllegalNameChars, name);
        else
            addHostType(name, fname, *lineNum);
        return SECTION_ROW_NEXT;
    };
    bool stopped = false;
    rows(fp, lineNum, fname, inInclude, reader, "HostType", keys,
         "%s: %s(%d): values do not match keys for section HostType, ignoring line", row,
         "hostType", &stopped);
    return true;
}

bool do_HostModels(FILE* fp, int* lineNum, const char* fname, int inInclude) {
    static const char reader[] = "do_HostModels";
    enum { MODELNAME, CPUFACTOR, ARCHITECTURE };
    confKey keys[] = {{"MODELNAME", nullptr, -1},
                      {"CPUFACTOR", nullptr, -1},
                      {"ARCHITECTURE", nullptr, -1},
                      {nullptr, nullptr, -1}};
    char* line = firstLine(fp, lineNum, fname, inInclude, reader, "hostModel");
    if (line == nullptr || atSectionEnd(line, fname, lineNum, "HostModel"))
        return false;
    if (refusedHorizontal(fp, lineNum, fname, line, reader, "HostModel"))
        return false;
    // Without MODELNAME the rows would have no name: the section is passed
    // over as the daemon passes over such a Resource section.
    if (!matchKeywordLine(keys, line, 0) || keys[MODELNAME].position == -1) {
        skipWith(fp, lineNum, fname, "HostModel",
                 "%s: %s(%d): keyword line format error for section hostmodel, ignoring section",
                 reader);
        return false;
    }
    auto row = [&] {
        const char* name = keys[MODELNAME].value ? keys[MODELNAME].value : "";
        const float factor =
            hostModelRowFactor(reader, fname, *lineNum, name, keys[CPUFACTOR].value);
        if (factor == 0.0f)
            return SECTION_ROW_NEXT;
        const std::vector<std::string> words = architectureWords(keys[ARCHITECTURE].value);
        if (words.empty())
            addHostModel(name, nullptr, factor, fname, *lineNum);
        for (const std::string& arch : words)
            addHostModel(name, arch.c_str(), factor, fname, *lineNum);
        return SECTION_ROW_NEXT;
    };
    bool stopped = false;
    rows(fp, lineNum, fname, inInclude, reader, "HostModel", keys,
         "%s: %s(%d): values do not match keys for section hostmodel, ignoring line", row,
         "HostModel", &stopped);
    return true;
}

bool do_Resources(FILE* fp, int* lineNum, const char* fname, int inInclude) {
    static const char reader[] = "do_Resources";
    enum { NAME, TYPE, INTERVAL, INCREASING, RELEASE, CONSUMABLE, DESCRIPTION };
    confKey keys[] = {{"RESOURCENAME", nullptr, -1}, {"TYPE", nullptr, -1},
                      {"INTERVAL", nullptr, -1},     {"INCREASING", nullptr, -1},
                      {"RELEASE", nullptr, -1},      {"CONSUMABLE", nullptr, -1},
                      {"DESCRIPTION", nullptr, -1},  {nullptr, nullptr, -1}};
    char* line = firstLine(fp, lineNum, fname, inInclude, reader, "resource");
    if (line == nullptr || atSectionEnd(line, fname, lineNum, "resource"))
        return false;
    if (refusedHorizontal(fp, lineNum, fname, line, reader, "resource"))
        return false;
    const std::string keywordLine = line;
    // Without RESOURCENAME the rows would have no name: the section is
    // passed over, as the daemon's reader does.
    if (!matchKeywordLine(keys, line, 0) || keys[NAME].position == -1) {
        nq_logmsg(LOG_ERR,
                  "%s: %s(%d): keyword line format error for section resource, ignoring section",
                  reader, fname, *lineNum);
        nq_logmsg(LOG_ERR, "do_Resources: %s", keywordLine.c_str());
        doSkipSection(fp, lineNum, fname, "resource");
        return false;
    }
    parsePredefinedOnce();
    auto row = [&] {
        const char* name = keys[NAME].value ? keys[NAME].value : "";
        const int ln = *lineNum;
        if (strlen(name) >= NQ_NAME_LEN - 1) {
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): Resource name %s too long in section resource. Should be less "
                      "than %d characters,  ignoring line",
                      reader, fname, ln, name, NQ_NAME_LEN - 1);
            return SECTION_ROW_NEXT;
        }
        if (isProtectedPredefined(name)) {
            nq_logmsg(LOG_WARNING,
                      "%s: %s(%d): Predefined external resource <%s> cannot be overridden. "
                      "Ignoring line",
                      "do_Resource", fname, ln, name);
            return SECTION_ROW_NEXT;
        }
        if (strcmp(name, "slots") == 0 || strcmp(name, "maxslots") == 0) {
            nq_logmsg(LOG_WARNING,
                      "%s: %s(%d): Batch built-in resource <%s> cannot be defined. Ignoring line",
                      "do_Resource", fname, ln, name);
            return SECTION_ROW_NEXT;
        }
        if (strcmp(name, "login") == 0 || strcmp(name, "swap") == 0 || strcmp(name, "idle") == 0 ||
            strcmp(name, "cpu") == 0 || resNameIndex(name) >= 0) {
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): Resource name %s reserved or previously defined. Ignoring line",
                      reader, fname, ln, name);
            return SECTION_ROW_NEXT;
        }
        if (resNameShapeRefused(reader, fname, ln, name))
            return SECTION_ROW_NEXT;
        resourceDef def;
        memset(&def, 0, sizeof def);
        copyText(def.name, NQ_NAME_LEN, name);
        def.flags = RESF_HOSTBASED;
        def.valueType = RES_BOOLEAN;
        def.orderType = RES_NA;
        def.interval = 0;
        if (present(keys[TYPE])) {
            int t = valueTypeOf(keys[TYPE].value);
            if (t < 0) {
                nq_logmsg(LOG_ERR,
                          "%s: %s(%d): resource type <%s> for resource <%s> is not valid; "
                          "ignoring resource <%s> in section resource",
                          reader, fname, ln, keys[TYPE].value, name, name);
                return SECTION_ROW_NEXT;
            }
            def.valueType = t;
        }
        if (present(keys[INTERVAL])) {
            const char* text = keys[INTERVAL].value;
            if (!isIntString_(text) || atoi(text) < 1) {
                nq_logmsg(LOG_ERR,
                          "%s: %s(%d): INTERVAL <%s> for resource <%s> should be a integer "
                          "greater than 0; ignoring resource <%s> in section resource",
                          reader, fname, ln, text, name, name);
                return SECTION_ROW_NEXT;
            }
            def.interval = atoi(text);
            def.flags |= RESF_DYNAMIC;
        }
        const bool numeric = def.valueType == RES_NUMERIC;
        auto given = [&](int k) { return present(keys[k]) ? keys[k].value : nullptr; };
        bool ignoredIncreasing = false;
        if (!resourceOrderColumns(&def, given(INCREASING), given(RELEASE), given(CONSUMABLE),
                                  reader, fname, ln, name, &ignoredIncreasing))
            return SECTION_ROW_NEXT;
        copyText(def.description, NQ_DESC_LEN, keys[DESCRIPTION].value);
        if (!roomForRow(reader))
            return SECTION_ROW_STOP;
        if (numeric && def.interval > 0) {
            libInfo.numIndx++;
            libInfo.numUsrIndx++;
        }
        libInfo.resTable[libInfo.nRes++] = def;
        return SECTION_ROW_NEXT;
    };
    bool stopped = false;
    rows(fp, lineNum, fname, inInclude, reader, "resource", keys,
         "%s: %s(%d): values do not match keys for section resource, ignoring line", row,
         "resource", &stopped);
    return true;
}

bool do_Clusters(FILE* fp, int* lineNum, const char* fname, int inInclude) {
    static const char reader[] = "do_Clusters";
    enum { CLUSTERNAME, SERVERS };
    confKey keys[] = {
        {"CLUSTERNAME", nullptr, -1}, {"SERVERS", nullptr, -1}, {nullptr, nullptr, -1}};
    if (!haveResult(reader))
        return false;
    char* line = firstLine(fp, lineNum, fname, inInclude, reader, "cluster");
    if (line == nullptr || atSectionEnd(line, fname, lineNum, "cluster"))
        return false;
    if (refusedHorizontal(fp, lineNum, fname, line, reader, "cluster"))
        return false;
    if (!matchKeywordLine(keys, line, 0)) {
        skipWith(fp, lineNum, fname, "cluster",
                 "%s: %s(%d): keyword line format error for section cluster; ignoring section",
                 reader);
        return false;
    }
    if (keys[CLUSTERNAME].position == -1) {
        nq_logmsg(LOG_ERR,
                  "%s: %s(%d): keyword line: key %s is missing in section cluster; ignoring "
                  "section",
                  reader, fname, *lineNum, "CLUSTERNAME");
        doSkipSection(fp, lineNum, fname, "cluster");
        return false;
    }
    auto row = [&] {
        const char* name = keys[CLUSTERNAME].value ? keys[CLUSTERNAME].value : "";
        for (int i = 0; i < result->numClusters; i++) {
            if (strcmp(result->clusterNames[i], name) == 0) {
                nq_logmsg(LOG_ERR, "%s: %s around line %d: Ignoring duplicate cluster %s", reader,
                          fname, *lineNum, name);
                return SECTION_ROW_NEXT;
            }
        }
        const size_t n = static_cast<size_t>(result->numClusters) + 1;
        auto* names = static_cast<char**>(realloc(result->clusterNames, n * sizeof(char*)));
        if (names != nullptr)
            result->clusterNames = names;
        auto* servers =
            names ? static_cast<char**>(realloc(result->servers, n * sizeof(char*))) : nullptr;
        if (servers != nullptr)
            result->servers = servers;
        const char* serverText = keys[SERVERS].position != -1 ? keys[SERVERS].value : nullptr;
        char* nameCopy = names && servers ? strdup(name) : nullptr;
        char* serverCopy = serverText && serverText[0] != '\0' && strcmp(serverText, "-") != 0
                               ? strdup(serverText)
                               : nullptr;
        const bool serverMissing = serverText && serverText[0] != '\0' &&
                                   strcmp(serverText, "-") != 0 && serverCopy == nullptr;
        if (names == nullptr || servers == nullptr || nameCopy == nullptr || serverMissing) {
            free(nameCopy);
            free(serverCopy);
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", reader,
                      names == nullptr || servers == nullptr ? "myrealloc" : "malloc");
            nqerrno = NQE_NO_MEM;
            return SECTION_ROW_STOP;
        }
        result->clusterNames[result->numClusters] = nameCopy;
        result->servers[result->numClusters] = serverCopy;
        result->numClusters++;
        return SECTION_ROW_NEXT;
    };
    bool stopped = false;
    bool ended = rows(fp, lineNum, fname, inInclude, reader, "cluster", keys,
                      "%s: %s(%d): values do not match keys for section cluster, ignoring line",
                      row, "cluster", &stopped);
    if (stopped)
        doSkipSection(fp, lineNum, fname, "cluster");
    return ended;
}

bool do_Index(FILE* fp, int* lineNum, const char* fname, int inInclude) {
    static const char reader[] = "do_Index";
    confKey keys[] = {{"INTERVAL", nullptr, -1},
                      {"INCREASING", nullptr, -1},
                      {"DESCRIPTION", nullptr, -1},
                      {"NAME", nullptr, -1},
                      {nullptr, nullptr, -1}};
    char* line = firstLine(fp, lineNum, fname, inInclude, reader, "index");
    if (line == nullptr)
        return false;
    if (atSectionEnd(line, fname, lineNum, "newindex")) {
        nq_logmsg(LOG_WARNING, "%s: %s(%d): empty section", reader, fname, *lineNum);
        return false;
    }
    if (strchr(line, '=') != nullptr) {
        if (readHvalues(keys, line, fp, fname, lineNum, 1, "newindex") < 0)
            return false;
        setIndex(keys, fname, *lineNum);
        freeKeyListValues(keys);
        return true;
    }
    if (!matchKeywordLine(keys, line, 1)) {
        skipWith(fp, lineNum, fname, "newindex",
                 "%s: %s(%d): keyword line format error for section newindex; ignoring section",
                 reader);
        return false;
    }
    auto row = [&] {
        setIndex(keys, fname, *lineNum);
        return SECTION_ROW_NEXT;
    };
    bool stopped = false;
    rows(fp, lineNum, fname, inInclude, reader, "newindex", keys,
         "%s: %s(%d): values do not match keys for section newindex; ignoring line", row,
         "newindex", &stopped);
    return true;
}

void resetLibShared_() {
    emptyRecords();
    free(result);
    result = nullptr;
    predefinedParsed = false;
}

}  // namespace nqlib

nqSharedConfig* nq_readshared(const char* path) {
    using namespace nqlib;
    static const char reader[] = "nq_readshared";
    nqerrno = NQE_NO_ERR;
    if (path == nullptr) {
        nq_logmsg(LOG_ERR, "%s: filename is NULL", reader);
        nqerrno = NQE_NO_FILE;
        return nullptr;
    }
    CheckStatusKept kept;
    emptyRecords();
    if (!haveResult(reader))
        return nullptr;
    if (nqlib::initResTable() < 0) {
        nqerrno = NQE_NO_MEM;
        return nullptr;
    }
    FILE* fp = fopen(path, "r");
    if (fp == nullptr) {
        if (noMoreConnections(errno)) {
            nq_logmsg(LOG_ERR,
                      "%s: NQX file server cannnot accept any new connections. No more CALs.<%s>.",
                      reader, path);
            nqerrno = NQE_NO_CALS;
        } else {
            nq_logmsg(LOG_ERR, "%s: Can't open configuration file <%s>.", reader, path);
            nqerrno = NQE_NO_FILE;
        }
        return nullptr;
    }
    int hostModel = 0, resource = 0, cluster = 0, hostType = 0;
    readSections(fp, path, 0, reader, &hostModel, &resource, &cluster, &hostType);
    fclose(fp);
    if (!hostModel)
        nq_logmsg(LOG_ERR, "%s: HostModel section missing or invalid", path);
    if (!resource)
        nq_logmsg(LOG_ERR, "%s: Resource section missing or invalid", path);
    if (!hostType)
        nq_logmsg(LOG_ERR, "%s: HostType section missing or invalid", path);
    if (!cluster)
        nq_logmsg(LOG_ERR, "%s: Cluster section missing or invalid", path);
    nqlib::nq_addBuiltInExtRes();
    return result;
}

int nq_readIncludeshared(const char* includer, int lineNum, const char* path, int* hostModelFound,
                         int* resourceFound, int* clusterFound, int* hostTypeFound) {
    using namespace nqlib;
    static const char reader[] = "nq_readIncludeshared()";
    FILE* fp = fopen(path, "r");
    if (fp == nullptr) {
        if (noMoreConnections(errno)) {
            nq_logmsg(LOG_ERR,
                      "%s: NQX file server cannnot accept any new connections. No more CALs.<%s>.",
                      reader, path);
            nqerrno = NQE_NO_CALS;
        } else {
            nq_logmsg(LOG_ERR,
                      "%s: %s around line %d: Cannot open included configuration file <%s> due "
                      "to the following error: %m. #include line ignored.",
                      reader, includer, lineNum, path);
            nqerrno = NQE_NO_FILE;
        }
        return 0;
    }
    int at = 0;
    char* unclosed = nullptr;
    if (findUnclosedSection(fp, &at, &unclosed) == 0) {
        nq_logmsg(LOG_ERR, "%s: %s around line %d: Section %s incomplete in include file.", reader,
                  path, at, unclosed ? unclosed : "");
        free(unclosed);
        fclose(fp);
        return 0;
    }
    rewind(fp);
    // The found flags may be the caller's own: an included section counts.
    int hostModel = *hostModelFound, resource = *resourceFound, cluster = *clusterFound,
        hostType = *hostTypeFound;
    readSections(fp, path, 1, reader, &hostModel, &resource, &cluster, &hostType);
    fclose(fp);
    *hostModelFound = hostModel;
    *resourceFound = resource;
    *clusterFound = cluster;
    *hostTypeFound = hostType;
    return 0;
}
