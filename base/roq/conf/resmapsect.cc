// The ResourceMap section reader and the check of one map row.  A bad row is
// reported and skipped; only running out of memory fails the section.
#include "base/roq/conf/resmapsect.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/confsection.h"
#include "base/roq/conf/keytable.h"
#include "base/roq/conf/resmap.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/sectionrows.h"
#include "util/confread.h"
#include "util/logger.h"
#include "util/profiler.h"

namespace {

enum { MK_NAME, MK_LOCATION };

char* nextLine(FILE* fp, int* lineNum) {
    return readNonBlankLine_(fp, lineNum, 1);
}

// The names of the local cluster's servers, as "all" stands for them.
bool serverNames(hostNameList* list) {
    list->count = 0;
    list->names = nullptr;
    int n = 0;
    for (hostNode* h = myClusterPtr ? myClusterPtr->hostList : nullptr; h; h = h->nextPtr)
        n++;
    if (n == 0)
        return true;
    list->names = static_cast<char**>(calloc(static_cast<size_t>(n), sizeof(char*)));
    if (list->names == nullptr)
        return false;
    for (hostNode* h = myClusterPtr->hostList; h; h = h->nextPtr) {
        list->names[list->count] = strdup(h->hostName ? h->hostName : "");
        if (list->names[list->count] == nullptr)
            return false;
        list->count++;
    }
    return true;
}

}  // namespace

confKey* resourceMapKeys() {
    auto* keys = static_cast<confKey*>(calloc(3, sizeof(confKey)));
    if (keys == nullptr)
        return nullptr;
    keys[MK_NAME] = {"RESOURCENAME", nullptr, -1};
    keys[MK_LOCATION] = {"LOCATION", nullptr, -1};
    keys[2] = {nullptr, nullptr, -1};
    return keys;
}

int checkAndAddResourceMap(confKey* row, const char* fname, int* lineNum, int fromFile) {
    static const char reader[] = "checkAndAddResourceMap()";
    if (row == nullptr)
        return 1;
    const char* file = fname ? fname : "";
    int line = lineNum ? *lineNum : 0;
    const std::string name = row[MK_NAME].value ? row[MK_NAME].value : "";
    // The location is rewritten by the "all ~host" expansion: a heap text of
    // its own, freed with the row's values.
    char* location = row[MK_LOCATION].value;
    row[MK_LOCATION].value = nullptr;
    freeKeyListValues(row);
    struct freeAtEnd {
        char** text;
        ~freeAtEnd() { free(*text); }
    } locationGuard{&location};

    auto ignored = [](void) {
        confCheckResult = -2;
        return 1;
    };

    const resourceDef* predefined = nullptr;
    if (isPredefinedExtRes(name.c_str(), &predefined) && !(predefined->flags & RESF_SETNPROCS)) {
        nq_logmsg(LOG_WARNING,
                  "%s: %s(%d): Resource <%s> is already specified as a predefined external "
                  "resource in nqx.conf or zeb.conf with the parameter ZEB_PREDEFINED_RESOURCES; "
                  "ignoring resource <%s> as a shared resource",
                  reader, file, line, name.c_str(), name.c_str());
        return ignored();
    }
    int k = findResTableNo(name.c_str());
    if (k < 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): Resource name <%s> is  not defined; ignoring line", reader,
                  file, line, name.c_str());
        return ignored();
    }
    if ((allInfo.resTable[k].flags & RESF_BUILTIN) &&
        !(allInfo.resTable[k].flags & RESF_SETNPROCS)) {
        nq_logmsg(LOG_ERR,
                  "%s: %s(%d): Built-in resource %s can't be redefined as shared resource here. "
                  "Ignoring line",
                  reader, file, line, name.c_str());
        return ignored();
    }
    if (location != nullptr && strcmp(location, "!") == 0) {
        if (setExtResourcesLoc(name.c_str(), k) < 0) {
            nq_logmsg(LOG_ERR,
                      "%s: Ignoring the external resource location <%s>(%d) in section "
                      "resourceMap of file %s",
                      reader, name.c_str(), line, file);
            return ignored();
        }
        return 1;
    }
    if (location == nullptr || *location == '\0') {
        nq_logmsg(LOG_ERR, "%s: %s(%d): No LOCATION specified for resource <%s>; ignoring the line",
                  reader, file, line, name.c_str());
        return ignored();
    }

    char** excluded = nullptr;
    int nExcluded = 0;
    if (strstr(location, "all ") != nullptr && strchr(location, '~') != nullptr) {
        hostNameList hosts;
        if (!serverNames(&hosts)) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "doresourcemap", "malloc");
            freeStringArray(hosts.names, hosts.count);
            return -1;
        }
        int left = convertNegNotation_(&location, &hosts, &excluded, &nExcluded);
        if (left == 0)
            nq_logmsg(LOG_WARNING,
                      "%s: %s(%d): convertNegNotation_: all the hosts are to be excluded %s !",
                      reader, file, line, location);
        else if (left < 0)
            nq_logmsg(LOG_WARNING, "%s: %s(%d): convertNegNotation_: Wrong syntax '%s'", reader,
                      file, line, location);
        freeStringArray(hosts.names, hosts.count);
    }

    int isDefault = 0;
    int rc = 0;
    TIMEIT(1,
           rc = addResourceMap(name.c_str(), location, file, line, &isDefault, excluded, nExcluded),
           "addResourceMap");
    freeStringArray(excluded, nExcluded);
    if (rc < 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): addResourceMap() failed for resource <%s>; ignoring line",
                  reader, file, line, name.c_str());
        return ignored();
    }

    resourceDef& def = allInfo.resTable[k];
    if (!(def.flags & RESF_BUILTIN))
        def.flags |= RESF_RESMAP_ADDED;
    bool defaultDynNumeric =
        isDefault && (def.flags & RESF_DYNAMIC) && def.valueType == RES_NUMERIC;
    if (!defaultDynNumeric) {
        def.flags &= ~RESF_HOSTBASED;
        def.flags |= RESF_SHARED;
    }
    if (fromFile)
        def.flags |= RESF_RESMAP_SECTION;
    return 0;
}

int checkAndAddResourceMapFromMaster(confKey* row, const char* fname, int* lineNum) {
    return checkAndAddResourceMap(row, fname, lineNum, 0);
}

int doresourcemap(FILE* fp, const char* fname, int* lineNum) {
    static const char reader[] = "doresourcemap()";
    const char* file = fname ? fname : "";
    confKey keys[] = {
        {"RESOURCENAME", nullptr, -1}, {"LOCATION", nullptr, -1}, {nullptr, nullptr, -1}};

    char* line = nextLine(fp, lineNum);
    if (line == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", reader, file, *lineNum,
                  "resourceMap");
        return -1;
    }
    if (atSectionEnd(line, fname, lineNum, "resourceMap")) {
        nq_logmsg(LOG_WARNING, "%s: %s(%d): Empty resourceMap, no keywords or resources defined.",
                  reader, file, *lineNum);
        return -1;
    }
    if (strchr(line, '=') != nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): horizontal resource section not implemented yet", reader,
                  file, *lineNum);
        return -1;
    }
    if (!matchKeywordLine(keys, line, 1)) {
        nq_logmsg(LOG_ERR,
                  "%s: %s(%d): keyword line format error for section resource, ignoring section",
                  reader, file, *lineNum);
        doSkipSection(fp, lineNum, fname, "resourceMap");
        return -1;
    }
    const sectionAt at = {fp, lineNum, file, "resourceMap", reader};
    sectionRowsEnd end = readSectionRows(
        at, keys, "%s: %s(%d): values do not match keys for resourceMap section, ignoring line",
        [&] { return nextLine(fp, lineNum); },
        [&] {
            return checkAndAddResourceMap(keys, fname, lineNum, 1) < 0 ? SECTION_ROW_STOP
                                                                       : SECTION_ROW_NEXT;
        });
    if (end != SECTION_ROWS_EOF)
        return end == SECTION_ROWS_END ? 0 : -1;
    nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", reader, file, *lineNum,
              "resourceMap");
    confCheckResult = -2;
    return 0;
}
