// The Resource and NewIndex sections of the shared file.
//
// A Resource row is built in place at the end of the resource table and
// counted only once every column has been accepted, so a refused row leaves
// nothing behind: the next row overwrites it.  A numeric resource measured
// at an interval, and every NewIndex row, also gets a load-index entry at
// 11 + numUsrIndx, the entries before it being the built-in indices and the
// site indices defined so far.
#include "base/roq/conf/resourcesect.h"

#include <strings.h>

#include <cctype>
#include <cstdlib>
#include <cstring>

#include "base/roq/conf/confsection.h"
#include "base/roq/conf/infofill.h"
#include "base/roq/conf/keytable.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/loadindexstore.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/sectionrows.h"
#include "base/roq/conf/sharedfile.h"
#include "util/confread.h"
#include "util/logger.h"

namespace {

// Longest resource name the Resource section takes (shorter than the table's
// field, which also holds the names that NewIndex defines).
const int kResNameLimit = 39;

enum { RK_NAME, RK_TYPE, RK_INTERVAL, RK_INCREASING, RK_RELEASE, RK_CONSUMABLE, RK_DESCRIPTION };
enum { IK_INTERVAL, IK_INCREASING, IK_DESCRIPTION, IK_NAME };

bool given(const char* value) {
    return value != nullptr && *value != '\0';
}

bool is(const char* value, const char* word) {
    return value != nullptr && strcasecmp(value, word) == 0;
}

void copyDescription(resourceDef* def, const char* text) {
    snprintf(def->description, sizeof def->description, "%s", text ? text : "");
}

// Names the Resource section may not define.  LOG level and message of the
// first rule a name meets, or null.
struct refusedName {
    int level;
    const char* message;
};

bool refusedByName(const char* name, refusedName* out) {
    static const char* const kBatch[] = {"slots", "maxslots"};
    static const char* const kReserved[] = {"login", "swap", "idle", "cpu"};
    static const char* const kNetwork[] = {"wq_network", "wqnsd"};
    if (isPredefinedExtRes(name, nullptr)) {
        *out = {LOG_WARNING,
                "%s: %s(%d): Predefined external resource <%s> cannot be overridden. Ignoring "
                "line"};
        return true;
    }
    for (const char* n : kBatch)
        if (strcmp(name, n) == 0) {
            *out = {LOG_WARNING,
                    "%s: %s(%d): Batch built-in resource <%s> cannot be defined. Ignoring line"};
            return true;
        }
    for (const char* n : kReserved)
        if (strcmp(name, n) == 0) {
            *out = {LOG_ERR,
                    "%s: %s(%d): Resource name %s reserved or previously defined. Ignoring line"};
            return true;
        }
    for (const char* n : kNetwork)
        if (strcmp(name, n) == 0) {
            *out = {LOG_ERR,
                    "%s: %s(%d): Built-in resource %s can't be overrided with different type or "
                    "increasing. Ignoring line"};
            return true;
        }
    return false;
}

enum rowResult { ROW_ADDED, ROW_REFUSED, ROW_STOP };

// One value line of a Resource section, its values in keys.
rowResult resourceRow(confKey* keys, const char* fname, int lineNum) {
    static const char reader[] = "doresources()";
    const char* name = keys[RK_NAME].value ? keys[RK_NAME].value : "";
    const char* type = keys[RK_TYPE].value;
    const char* interval = keys[RK_INTERVAL].value;
    const char* increasing = keys[RK_INCREASING].value;
    const char* release = keys[RK_RELEASE].value;
    const char* consumable = keys[RK_CONSUMABLE].value;

    if (static_cast<int>(strlen(name)) >= kResNameLimit) {
        nq_logmsg(LOG_ERR,
                  "%s: %s(%d): Resource name %s too long in section resource. Should be less "
                  "than %d characters. Ignoring line",
                  reader, fname, lineNum, name, kResNameLimit);
        return ROW_REFUSED;
    }
    refusedName why;
    if (refusedByName(name, &why)) {
        nq_logmsg(why.level, why.message, reader, fname, lineNum, name);
        return ROW_REFUSED;
    }
    int existing = findResTableNo(name);
    if (existing >= 0) {
        resourceDef& row = allInfo.resTable[existing];
        bool builtInDynamic = (row.flags & RESF_BUILTIN) && (row.flags & RESF_DYNAMIC);
        // No INCREASING column reads as "not N", so the comparison is defined.
        if (builtInDynamic && given(type) && valueTypeByName(type) == row.valueType &&
            (row.orderType == RES_DECR) == is(increasing, "N")) {
            row.flags &= ~RESF_BUILTIN;
            return ROW_ADDED;
        }
        if (builtInDynamic)
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): Built-in resource %s can't be overrided with different type "
                      "or increasing. Ignoring line",
                      reader, fname, lineNum, name);
        else
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): Resource name %s reserved or previously defined. Ignoring line",
                      reader, fname, lineNum, name);
        return ROW_REFUSED;
    }
    if (resNameShapeRefused(reader, fname, lineNum, name))
        return ROW_REFUSED;
    if (allInfo.nRes >= resTableSize && doubleResTable() < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", reader, "doubleResTable");
        confCheckResult = -2;
        return ROW_STOP;
    }
    resourceDef* def = &allInfo.resTable[allInfo.nRes];
    resetResourceDef(def);
    snprintf(def->name, sizeof def->name, "%s", name);

    if (type != nullptr && strcmp(type, "!") == 0) {
        getExtResourcesDef(name, fname, lineNum);
        allInfoToFill().nRes++;
        return ROW_ADDED;
    }
    if (given(type)) {
        def->valueType = valueTypeByName(type);
        if (def->valueType < 0) {
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): resource type <%s> for resource <%s> is not valid; ignoring "
                      "resource <%s> in section resource",
                      reader, fname, lineNum, type, name, name);
            return ROW_REFUSED;
        }
    } else {
        def->valueType = RES_BOOLEAN;
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG3,
                      "doresources: %s(%d): Resource type is not defined for resource <%s>; The "
                      "resource will be assigned type <boolean>",
                      fname, lineNum, name);
    }
    bool numeric = def->valueType == RES_NUMERIC;

    if (given(interval)) {
        int seconds = atoi(interval);
        if (seconds <= 0) {
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): INTERVAL <%s> for resource <%s> should be a integer greater "
                      "than 0; ignoring resource <%s> in section resource",
                      reader, fname, lineNum, interval, name, name);
            return ROW_REFUSED;
        }
        def->interval = seconds;
        def->flags |= RESF_DYNAMIC;
    }

    bool ignoredIncreasing = false;
    const bool columnsOk = resourceOrderColumns(def, increasing, release, consumable, reader, fname,
                                                lineNum, name, &ignoredIncreasing);
    if (ignoredIncreasing)
        confCheckResult = -2;
    if (!columnsOk)
        return ROW_REFUSED;

    copyDescription(def, keys[RK_DESCRIPTION].value);

    if (numeric && def->interval > 0 &&
        appendLoadIndex(reader, def->name, def->orderType == RES_INCR) < 0)
        return ROW_STOP;

    def->flags |= RESF_USER_INDEX;
    allInfoToFill().nRes++;
    return ROW_ADDED;
}

}  // namespace

int getExtResourcesDef(const char* resName, const char* fname, int lineNum) {
    (void)resName;
    nq_logmsg(LOG_ERR,
              "%s: %s around line %d: external resource object is current not support in this "
              "platform",
              "getExtResourcesDef", fname, lineNum);
    confCheckResult = -2;
    setExtResourcesDefDefault(&allInfo.resTable[allInfo.nRes], fname, lineNum);
    return 0;
}

bool doresources(FILE* fp, int* lineNum, const char* fname, int inInclude) {
    static const char reader[] = "doresources()";
    confKey keys[] = {{"RESOURCENAME", nullptr, -1}, {"TYPE", nullptr, -1},
                      {"INTERVAL", nullptr, -1},     {"INCREASING", nullptr, -1},
                      {"RELEASE", nullptr, -1},      {"CONSUMABLE", nullptr, -1},
                      {"DESCRIPTION", nullptr, -1},  {nullptr, nullptr, -1}};

    parsePredefinedResources();

    char* line = nextSectionLine(fp, lineNum, fname, inInclude);
    if (line == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", reader, fname, *lineNum,
                  "resource");
        confCheckResult = -2;
        return false;
    }
    if (atSectionEnd(line, fname, lineNum, "resource"))
        return false;
    if (strchr(line, '=') != nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): horizontal resource section not implemented yet", reader,
                  fname, *lineNum);
        confCheckResult = -2;
        return false;
    }
    const sectionAt at = {fp, lineNum, fname, "resource", reader};
    if (!matchKeywordLine(keys, line, 0)) {
        refuseSection(
            at, "%s: %s(%d): keyword line format error for section resource, ignoring section");
        return false;
    }
    if (keys[RK_NAME].position < 0 || keys[RK_DESCRIPTION].position < 0) {
        refuseSection(at,
                      "%s: %s(%d): keyword line without RESOURCENAME or DESCRIPTION in section "
                      "resource, ignoring section");
        return false;
    }
    auto row = [&] {
        rowResult r = resourceRow(keys, fname, *lineNum);
        if (r == ROW_REFUSED)
            confCheckResult = -2;
        return r == ROW_STOP ? SECTION_ROW_STOP : SECTION_ROW_NEXT;
    };
    sectionRowsEnd end = readSectionRows(
        at, keys, "%s: %s(%d): values do not match keys for section resource, ignoring line",
        [&] { return nextSectionLine(fp, lineNum, fname, inInclude); }, row);
    if (end != SECTION_ROWS_EOF)
        return end == SECTION_ROWS_END;
    nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF in section %s", reader, fname, *lineNum,
              "resource");
    confCheckResult = -2;
    return false;
}

bool setIndex(confKey* keys, const char* fname, int lineNum) {
    static const char reader[] = "setIndex()";
    const char* name = keys[IK_NAME].value ? keys[IK_NAME].value : "";
    const char* increasing = keys[IK_INCREASING].value;
    bool incr = is(increasing, "y");

    if (strlen(name) >= NQ_NAME_LEN) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): Name %s is too long (maximum is %d chars); ignoring index",
                  reader, fname, lineNum, name, NQ_NAME_LEN - 1);
        confCheckResult = -2;
        return true;
    }
    if (hasIllegalNameChar(name)) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): illegal character (one of %s)", reader, fname, lineNum,
                  kIllegalNameChars);
        confCheckResult = -2;
        return true;
    }
    if (isdigit(static_cast<unsigned char>(name[0]))) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): Index name <%s> begun with a digit is illegal; ignored",
                  reader, fname, lineNum, name);
        confCheckResult = -2;
        return true;
    }
    int row = findResTableNo(name);
    bool redefine = false;
    if (row >= 0) {
        int flags = allInfo.resTable[row].flags;
        if ((flags & RESF_BUILTIN) && (flags & RESF_DYNAMIC)) {
            // A built-in load index takes a new interval, direction and
            // description this way; the warning says it was already there.
            nq_logmsg(LOG_ERR, "%s: %s(%d): Name <%s> reserved or previously defined;", reader,
                      fname, lineNum, name);
            confCheckResult = -2;
            redefine = true;
        } else {
            if (flags & RESF_DYNAMIC)
                nq_logmsg(LOG_ERR, "%s: %s(%d): Name <%s> reserved or previously defined;ignoring",
                          reader, fname, lineNum, name);
            else
                nq_logmsg(LOG_ERR, "%s: %s(%d): Name <%s> is not a dynamic resource; ignored",
                          reader, fname, lineNum, name);
            confCheckResult = -2;
            return true;
        }
    } else {
        if (allInfo.nRes >= resTableSize && doubleResTable() < 0)
            return false;
        row = allInfo.nRes;
    }

    resourceDef* def = &allInfo.resTable[row];
    resetResourceDef(def);
    def->interval = keys[IK_INTERVAL].value ? atoi(keys[IK_INTERVAL].value) : 0;
    def->orderType = incr ? RES_INCR : RES_DECR;
    copyDescription(def, keys[IK_DESCRIPTION].value);
    snprintf(def->name, sizeof def->name, "%s", name);
    def->valueType = RES_NUMERIC;
    def->flags = RESF_DYNAMIC | RESF_HOSTBASED;

    if (allInfo.numUsrIndx + NBUILTINDEX >= liTableSize - 1 && liTableGrow(nullptr) < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", reader, "malloc");
        return true;
    }
    if (!redefine) {
        char* copy = strdup(name);
        if (copy == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s() failed.", reader, "malloc");
            return true;
        }
        liStruct& e = liTableToFill()[NBUILTINDEX + allInfo.numUsrIndx];
        free(e.name);
        e.name = copy;
        e.increasing = incr ? 1 : 0;
        sharedInfo& info = allInfoToFill();
        info.numIndx++;
        info.nRes++;
        info.numUsrIndx++;
    } else {
        for (int i = 0; i < allInfo.numUsrIndx + NBUILTINDEX && i < liTableSize; i++)
            if (liNameMatches(i, name, 1)) {
                liTableToFill()[i].increasing = incr ? 1 : 0;
                break;
            }
    }
    setEroqNeeded(1);
    return true;
}

bool doindex(FILE* fp, int* lineNum, const char* fname, int inInclude) {
    static const char reader[] = "doindex()";
    confKey keys[] = {{"INTERVAL", nullptr, -1},
                      {"INCREASING", nullptr, -1},
                      {"DESCRIPTION", nullptr, -1},
                      {"NAME", nullptr, -1},
                      {nullptr, nullptr, -1}};

    char* line = nextSectionLine(fp, lineNum, fname, inInclude);
    if (line == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF", reader, fname, *lineNum);
        confCheckResult = -2;
        return true;
    }
    if (atSectionEnd(line, fname, lineNum, "newindex")) {
        nq_logmsg(LOG_WARNING, "%s: %s(%d): empty section", reader, fname, *lineNum);
        confCheckResult = -2;
        return true;
    }
    if (strchr(line, '=') != nullptr) {
        if (readHvalues(keys, line, fp, fname, lineNum, 1, "newindex") < 0)
            return true;
        bool ok = setIndex(keys, fname, *lineNum);
        freeKeyListValues(keys);
        return ok;
    }
    const sectionAt at = {fp, lineNum, fname, "newindex", reader};
    if (!matchKeywordLine(keys, line, 1)) {
        refuseSection(
            at, "%s: %s(%d): keyword line format error for section newindex; ignoring section");
        return true;
    }
    auto row = [&] {
        if (setIndex(keys, fname, *lineNum))
            return SECTION_ROW_NEXT;
        doSkipSection(fp, lineNum, fname, "newindex");
        return SECTION_ROW_STOP;
    };
    sectionRowsEnd end = readSectionRows(
        at, keys, "%s: %s(%d): values do not match keys for section newindex; ignoring line",
        [&] { return nextSectionLine(fp, lineNum, fname, inInclude); }, row);
    if (end != SECTION_ROWS_EOF)
        return end == SECTION_ROWS_END;
    nq_logmsg(LOG_ERR, "%s: %s(%d): Premature EOF", reader, fname, *lineNum);
    confCheckResult = -2;
    return true;
}
