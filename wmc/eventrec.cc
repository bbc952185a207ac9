// Encoding and decoding one record line of the event log and the
// inventory snapshot.
#include "wmc/eventrec.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/confread.h"
#include "util/errors.h"
#include "util/logger.h"
#include "wmc/wmcutil.h"

namespace {

constexpr int kLastType = EVENT_ACTION_RETRY;

const char* const kTypeNames[kLastType + 1] = {
    nullptr,       "PROVREQ_NEW",   "PROVREQ_FINI",
    "PROVREQ_DEL", "PROVREQ_CLEAN", "PROVREQ_SETWORKINFO",
    "SET_INSERT",  "ACTION_NEW",    "ACTION_TRIGGER",
    "ACTION_FINI", "SWITCH_LOG",    "MACHINE",
    "TEMPLATE",    "HOSTCTRL",      "ACTION_RETRY",
};

const char* const kReaders[kLastType + 1] = {
    nullptr,
    "_wmc_readProvReqNew",
    "_wmc_readProvReqFini",
    "_wmc_readProvReqDel",
    "_wmc_readProvReqClean",
    "_wmc_readProvSetWorkinfo",
    "_wmc_readStepInsert",
    "_wmc_readActionNew",
    "_wmc_readActionTrigger",
    "_wmc_readActionFini",
    "_wmc_readSwitchLog",
    "_wmc_readMachineQueried",
    "_wmc_readTemplateQueried",
    "_wmc_readHostControl",
    "_wmc_readActionRetry",
};

enum Kind { STR, INT, LONG };
struct Field {
    Kind kind;
    size_t offset;  // within the body
    int limit;      // characters, strings only
};

#define S(T, f, n)             \
    Field {                    \
        STR, offsetof(T, f), n \
    }
#define I(T, f)                \
    Field {                    \
        INT, offsetof(T, f), 0 \
    }
#define L(T, f)                 \
    Field {                     \
        LONG, offsetof(T, f), 0 \
    }

const std::vector<Field>& fieldsOf(int type) {
    static const std::vector<Field> table[kLastType + 1] = {
        {},
        {S(provNewLog, reqID, EV_REQID), S(provNewLog, workinfo, EV_WORKINFO),
         S(provNewLog, who, EV_WHO), I(provNewLog, nSubRequests)},
        {S(provFiniLog, reqID, EV_REQID), I(provFiniLog, failed),
         S(provFiniLog, errMessage, EV_MESSAGE)},
        {S(provDelLog, reqID, EV_REQID), I(provDelLog, delFlags)},
        {S(provCleanLog, reqID, EV_REQID)},
        {S(setWorkInfoLog, machine, EV_NAME), S(setWorkInfoLog, workinfo, EV_WORKINFO)},
        {S(insertStepLog, reqID, EV_REQID), I(insertStepLog, subreqID), I(insertStepLog, stepID)},
        {S(newActionLog, reqID, EV_REQID), I(newActionLog, subreqID), I(newActionLog, stepID),
         I(newActionLog, actionID), I(newActionLog, opcode), I(newActionLog, mtype),
         S(newActionLog, machid, EV_NAME), I(newActionLog, vcpus), I(newActionLog, memory),
         S(newActionLog, templ, EV_TEMPLATE), S(newActionLog, host, EV_NAME),
         S(newActionLog, sourcehv, EV_NAME), S(newActionLog, chkpntfilename, EV_NAME)},
        {S(trigActionLog, reqID, EV_REQID), I(trigActionLog, subreqID), I(trigActionLog, stepID),
         I(trigActionLog, actionID), S(trigActionLog, prvActionId, EV_NAME),
         S(trigActionLog, machineId, EV_NAME)},
        {S(finiActionLog, reqID, EV_REQID), I(finiActionLog, subreqID), I(finiActionLog, stepID),
         I(finiActionLog, actionID), I(finiActionLog, failed)},
        {S(switchLog, nextReqId, EV_REQID)},
        {S(machineLog, machid, EV_NAME),
         S(machineLog, mname, EV_NAME),
         I(machineLog, mtype),
         I(machineLog, mstate),
         S(machineLog, hostname, EV_NAME),
         S(machineLog, text1, EV_TEXT1),
         S(machineLog, resgroup, EV_TEMPLATE),
         S(machineLog, templatename, EV_TEMPLATE),
         S(machineLog, text2, EV_TEXT2),
         S(machineLog, ppsName, EV_PPSNAME),
         S(machineLog, ppsArgs, EV_PPSARGS),
         S(machineLog, hypertype, EV_HYPERTYPE),
         S(machineLog, hypervisor, EV_NAME),
         I(machineLog, pmKind),
         L(machineLog, createTime),
         L(machineLog, lastPowerOff),
         L(machineLog, lastPowerOn),
         I(machineLog, ncpus),
         I(machineLog, int2),
         I(machineLog, maxmem)},
        {S(templateLog, templateId, EV_NAME), S(templateLog, templateName, EV_TEMPLATE),
         I(templateLog, tword2), I(templateLog, ttype), S(templateLog, ttext, EV_TEMPLATE),
         I(templateLog, nMembers)},
        {S(hostControlLog, hostName, EV_NAME), I(hostControlLog, opCode)},
        {S(retryActionLog, reqID, EV_REQID), I(retryActionLog, subreqID), I(retryActionLog, stepID),
         I(retryActionLog, actionID)},
    };
    return table[type];
}

#undef S
#undef I
#undef L

eventRec* recordBuf = nullptr;
int currentLine = 0;
int lastUnitMark = -1;  // see wmc_event_take_unit_mark

// Units are never larger than this many records: a bigger count is no
// mark of this writer's and is read as an ordinary comment.
constexpr long kMaxUnit = 1000000;

// The count of a unit mark line, or -1 when the line is none.
long unitMarkCount(const char* line) {
    const size_t n = strlen(WMC_EV_UNIT_MARK);
    if (strncmp(line, WMC_EV_UNIT_MARK, n) != 0)
        return -1;
    const char* digits = line + n;
    if (*digits < '1' || *digits > '9')
        return -1;
    long v = 0;
    for (const char* c = digits; *c != '\0'; c++) {
        if (*c < '0' || *c > '9')
            return -1;
        v = v * 10 + (*c - '0');
        if (v > kMaxUnit)
            return -1;
    }
    return v;
}

void noteComment(const char* line) {
    long n = unitMarkCount(line);
    if (n > 0)
        lastUnitMark = static_cast<int>(n);
}

// A quoted field: inner quotes doubled; CR and LF become blanks so that no
// value can end the line and forge a record of its own.
std::string quoted(const char* value) {
    std::string out = " \"";
    for (const char* p = value; p != nullptr && *p != '\0'; p++) {
        if (*p == '"')
            out += "\"\"";
        else if (*p == '\n' || *p == '\r')
            out += ' ';
        else
            out += *p;
    }
    out += '"';
    return out;
}

bool isWhite(int c) {
    return c == ' ' || c == '\t' || c == '\v' || c == '\f' || c == '\r';
}

// A signed decimal and nothing glued to it: a torn or corrupted field must
// fail the line, never read as a smaller number.
int readInt(const char** cursor, int64_t* out, bool isLong) {
    const char* p = *cursor;
    bool negative = *p == '-';
    if (negative)
        p++;
    if (*p < '0' || *p > '9')
        return -1;
    uint64_t magnitude = 0;
    const uint64_t cap =
        negative ? static_cast<uint64_t>(INT64_MAX) + 1u : static_cast<uint64_t>(INT64_MAX);
    for (; *p >= '0' && *p <= '9'; p++) {
        auto digit = static_cast<uint64_t>(*p - '0');
        if (magnitude > (cap - digit) / 10u)
            return -1;
        magnitude = magnitude * 10u + digit;
    }
    if (*p != ' ' && *p != '\0')
        return -1;
    int64_t v = negative ? (magnitude == static_cast<uint64_t>(INT64_MAX) + 1u
                                ? INT64_MIN
                                : -static_cast<int64_t>(magnitude))
                         : static_cast<int64_t>(magnitude);
    if (!isLong && (v < INT32_MIN || v > INT32_MAX))
        return -1;
    *out = v;
    *cursor = *p == ' ' ? p + 1 : p;
    return 0;
}

void badInt(int type, const char* rest) {
    if (type >= EVENT_MACHINE && type <= EVENT_HOSTCTRL)
        wmc_log(LOG_ERR, "%s: line <%d> not valid", kReaders[type], currentLine);
    else
        wmc_log(LOG_ERR, "%s: Record format is invalid <%s>", kReaders[type], rest);
}

}  // namespace

int wmc_event_type_by_name(const char* name) {
    if (name == nullptr)
        return -1;
    for (int t = 1; t <= kLastType; t++)
        if (strcmp(name, kTypeNames[t]) == 0)
            return t;
    return -1;
}

const char* wmc_event_type_name(int type) {
    return (type >= 1 && type <= kLastType) ? kTypeNames[type] : nullptr;
}

const char* wmc_event_req_id(const eventRec* r) {
    switch (r->type) {
        case EVENT_PROVREQ_NEW:
            return r->body.provNew.reqID;
        case EVENT_PROVREQ_FINI:
            return r->body.provFini.reqID;
        case EVENT_PROVREQ_DEL:
            return r->body.provDel.reqID;
        case EVENT_PROVREQ_CLEAN:
            return r->body.provClean.reqID;
        case EVENT_SET_INSERT:
            return r->body.insertStep.reqID;
        case EVENT_ACTION_NEW:
            return r->body.newAction.reqID;
        case EVENT_ACTION_TRIGGER:
            return r->body.trigAction.reqID;
        case EVENT_ACTION_FINI:
            return r->body.finiAction.reqID;
        case EVENT_ACTION_RETRY:
            return r->body.retryAction.reqID;
        default:
            return nullptr;
    }
}

int _wmc_format_eventrec(const eventRec* rec, std::string* out) {
    if (rec == nullptr || out == nullptr)
        return -1;
    const char* name = wmc_event_type_name(rec->type);
    if (name == nullptr) {
        wmc_log(LOG_ERR, "%s: Unknown event type <%d>", "_wmc_puteventrec", rec->type);
        return -1;
    }
    std::string version(rec->version, strnlen(rec->version, sizeof rec->version));
    // The version is quoted as every other text, so that whatever it holds
    // reads back as itself.
    std::string line =
        "\"" + std::string(name) + "\"" + quoted(version.c_str()) + " " + std::to_string(rec->time);
    const char* body = reinterpret_cast<const char*>(&rec->body);
    for (const Field& f : fieldsOf(rec->type)) {
        const char* at = body + f.offset;
        if (f.kind == STR) {
            line += quoted(std::string(at, strnlen(at, static_cast<size_t>(f.limit) + 1)).c_str());
        } else if (f.kind == INT) {
            int32_t v;
            memcpy(&v, at, sizeof v);
            line += " " + std::to_string(v);
        } else {
            int64_t v;
            memcpy(&v, at, sizeof v);
            line += " " + std::to_string(v);
        }
    }
    if (rec->type == EVENT_TEMPLATE)
        for (int i = 0; i < rec->body.tmpl.nMembers && rec->body.tmpl.members != nullptr; i++)
            line += quoted(rec->body.tmpl.members[i]);
    line += "\n";
    *out = std::move(line);
    return 0;
}

int _wmc_puteventrec(FILE* stream, const eventRec* rec) {
    if (stream == nullptr || rec == nullptr)
        return -1;
    std::string line;
    if (_wmc_format_eventrec(rec, &line) != 0)
        return -1;
    if (fwrite(line.data(), 1, line.size(), stream) != line.size()) {
        wmc_log(LOG_ERR,
                "%s: Unable to write type <%s>, version <%.11s>, time<%" PRId64 "> to event file",
                __func__, wmc_event_type_name(rec->type), rec->version, rec->time);
        return -1;
    }
    return 0;
}

size_t wmc_event_max_line() {
    static const size_t most = [] {
        // Quoted type and version, the time, then every field at its
        // largest, each quote of a text doubled.
        const size_t head = (1 + 19 + 1) + (1 + 1 + 2 * 11 + 1) + (1 + 20);
        size_t m = 0;
        for (int t = 1; t <= kLastType; t++) {
            if (t == EVENT_TEMPLATE)
                continue;  // a host list has no bound of its own: never in the live log
            size_t n = head;
            for (const Field& f : fieldsOf(t))
                n += f.kind == STR ? 3 + 2 * static_cast<size_t>(f.limit)
                                   : (f.kind == INT ? 12 : 21);
            m = std::max(m, n);
        }
        return m;
    }();
    return most;
}

char* _wmc_read_event_line_ex(FILE* stream, size_t maxLine, int* tooLong) {
    if (tooLong != nullptr)
        *tooLong = 0;
    if (stream == nullptr)
        return nullptr;
    std::string line;
    int c;
    bool newline = false;
    bool over = false;
    while ((c = getc(stream)) != EOF) {
        if (c == '\n') {
            newline = true;
            break;
        }
        if (over)
            continue;  // consumed, never stored
        if (maxLine > 0 && line.size() >= maxLine) {
            over = true;
            line.clear();
            line.shrink_to_fit();
            continue;
        }
        line += isWhite(c) ? ' ' : static_cast<char>(c);
    }
    // Every record the module writes ends with a line feed: a last line
    // without one is the torn tail of an interrupted write, never a record.
    if (!newline)
        return nullptr;
    if (over) {
        if (tooLong != nullptr)
            *tooLong = 1;
        line.clear();
    }
    while (line.size() > 1 && line.back() == ' ')
        line.pop_back();
    char* out = strdup(line.c_str());
    if (out == nullptr)
        nqerrno = NQE_NO_MEMORY;
    return out;
}

char* _wmc_read_event_line(FILE* stream) {
    return _wmc_read_event_line_ex(stream, 0, nullptr);
}

int _wmc_copyQStr(const char** cursor, int limit, int nonEmpty, char* dest,
                  const char* /*caller*/) {
    if (cursor == nullptr || *cursor == nullptr || dest == nullptr || limit < 1)
        return -1;
    // The work is bounded by the value, never by the rest of the line: a
    // line of many short values (a template's members) reads in linear
    // time.
    const char* open = strchr(*cursor, '"');
    if (open == nullptr)
        return -1;
    std::string value;
    const char* p = open + 1;
    for (; *p != '\0'; p++) {
        if (*p == '"') {
            if (p[1] != '"')
                break;
            p++;  // a doubled quote stands for one
        }
        if (value.size() + 1 >= static_cast<size_t>(limit))
            return -1;
        value += *p;
    }
    if (*p != '"')
        return -1;
    if (nonEmpty && value.empty())
        return -1;
    memcpy(dest, value.c_str(), value.size() + 1);
    *cursor = p + 1;
    if (**cursor != '\0')
        (*cursor)++;
    return 0;
}

int _wmc_read_event_body(const char* rest, eventRec* rec) {
    if (rest == nullptr || rec == nullptr || rec->type < 1 || rec->type > kLastType)
        return -1;
    const char* cur = rest;
    char* body = reinterpret_cast<char*>(&rec->body);
    const auto& fields = fieldsOf(rec->type);
    for (size_t i = 0; i < fields.size(); i++) {
        const Field& f = fields[i];
        if (f.kind == STR) {
            // The checkpoint file of an action came late: a line without it
            // still reads, and any line that holds it gives it.
            if (rec->type == EVENT_ACTION_NEW && i == 12 && strchr(cur, '"') == nullptr)
                break;
            if (_wmc_copyQStr(&cur, f.limit + 1, 0, body + f.offset, kReaders[rec->type]) != 0)
                return -1;
            continue;
        }
        int64_t v = 0;
        if (readInt(&cur, &v, f.kind == LONG) != 0) {
            badInt(rec->type, rest);
            return -1;
        }
        if (f.kind == INT) {
            auto v32 = static_cast<int32_t>(v);
            memcpy(body + f.offset, &v32, sizeof v32);
        } else {
            memcpy(body + f.offset, &v, sizeof v);
        }
    }
    if (rec->type == EVENT_HOSTCTRL && rec->body.hostControl.opCode != 1 &&
        rec->body.hostControl.opCode != 2) {
        wmc_log(LOG_ERR, "%s: at line %d: opCode <%d> not valid", kReaders[rec->type], currentLine,
                rec->body.hostControl.opCode);
        return -1;
    }
    if (rec->type == EVENT_TEMPLATE) {
        templateLog& t = rec->body.tmpl;
        // Every member takes at least two quotes and a blank: a count the
        // rest of the line cannot hold fails before anything is allocated.
        if (t.nMembers < 0 || static_cast<size_t>(t.nMembers) > (strlen(cur) + 1) / 3) {
            wmc_log(LOG_ERR, "%s: line <%d> not valid", kReaders[rec->type], currentLine);
            t.nMembers = 0;
            return -1;
        }
        if (t.nMembers > 0) {
            t.members = static_cast<char(*)[EV_NAME + 1]>(
                calloc(static_cast<size_t>(t.nMembers), sizeof *t.members));
            if (t.members == nullptr) {
                t.nMembers = 0;
                return -1;
            }
            for (int i = 0; i < t.nMembers; i++)
                if (_wmc_copyQStr(&cur, EV_NAME + 1, 0, t.members[i], kReaders[rec->type]) != 0)
                    return -1;
        }
    }
    return 0;
}

void wmc_free_event_body(eventRec* rec) {
    if (rec != nullptr && rec->type == EVENT_TEMPLATE) {
        free(rec->body.tmpl.members);
        rec->body.tmpl.members = nullptr;
        rec->body.tmpl.nMembers = 0;
    }
}

eventRec* _wmc_get_event_record_ex(FILE* stream, int* lineCounter, size_t maxLine) {
    const char* fn = __func__;
    if (recordBuf != nullptr) {
        wmc_free_event_body(recordBuf);
        free(recordBuf);
        recordBuf = nullptr;
    }
    if (lineCounter == nullptr || *lineCounter < 0) {
        wmc_log(LOG_ERR, "%s: line number is invalid", fn);
        return nullptr;
    }
    recordBuf = static_cast<eventRec*>(calloc(1, sizeof(eventRec)));
    if (recordBuf == nullptr) {
        wmc_log(LOG_ERR, "%s: no memory", fn);
        return nullptr;
    }
    char* line = nullptr;
    int tooLong = 0;
    for (;;) {
        free(line);
        nqerrno = 0;
        line = _wmc_read_event_line_ex(stream, maxLine, &tooLong);
        if (line == nullptr) {
            if (nqerrno == NQE_NO_MEMORY)
                wmc_log(LOG_ERR, "%s: No memory", fn);
            else
                wmc_log(LOG_DEBUG3, "%s: at the end of file", fn);
            free(recordBuf);
            recordBuf = nullptr;
            return nullptr;
        }
        if (line[0] != '#' || tooLong)
            break;
        noteComment(line);
    }
    (*lineCounter)++;
    currentLine = *lineCounter;
    if (tooLong) {
        wmc_log(LOG_ERR, "%s: line <%d> is longer than %zu bytes, refused", fn, *lineCounter,
                maxLine);
        free(line);
        free(recordBuf);
        recordBuf = nullptr;
        return nullptr;
    }
    if (logClass & LC_TRACE)
        wmc_log(LOG_DEBUG2, "%s: line=%s", fn, line);
    const char* cur = line;
    char typeName[20];
    bool ok = false;
    if (_wmc_copyQStr(&cur, 20, 1, typeName, fn) != 0) {
        wmc_log(LOG_ERR, "%s: failed _wmc_copyQStr <%s> etype at line <%d>", fn, line,
                *lineCounter);
    } else if (_wmc_copyQStr(&cur, 12, 0, recordBuf->version, fn) != 0) {
        wmc_log(LOG_ERR, "%s: failed _wmc_copyQStr <%s> version at line <%d>", fn, line,
                *lineCounter);
    } else {
        int64_t t = 0;
        if (readInt(&cur, &t, true) != 0) {
            wmc_log(LOG_ERR, "%s: Record format is invalid <%s>", fn, line);
        } else if ((recordBuf->type = wmc_event_type_by_name(typeName)) < 0) {
            wmc_log(LOG_ERR, "%s: Invalid line <%d>", fn, *lineCounter);
        } else {
            recordBuf->time = t;
            if (logClass & LC_TRACE)
                wmc_log(LOG_DEBUG2, "%s: log.type=%x", fn, recordBuf->type);
            if (_wmc_read_event_body(cur, recordBuf) != 0)
                wmc_log(LOG_ERR, "%s: Invalid line <%d>", fn, *lineCounter);
            else
                ok = true;
        }
    }
    free(line);
    if (!ok) {
        wmc_free_event_body(recordBuf);
        free(recordBuf);
        recordBuf = nullptr;
    }
    return recordBuf;
}

int _wmc_get_event_record_by_handler(bufFile* file, int* lineCounter, eventRec** out) {
    const char* fn = __func__;
    if (file == nullptr || lineCounter == nullptr || out == nullptr)
        return -1;
    *out = nullptr;
    const char* path = file->path != nullptr ? file->path : "";
    const size_t maxLine = wmc_event_max_line();
    std::string text;
    bool tooLong = false;
    for (;;) {
        text.clear();
        tooLong = false;
        bool newline = false;
        int c;
        while ((c = bufFileGetc_(file)) >= 0) {
            if (c == '\n') {
                newline = true;
                break;
            }
            if (tooLong)
                continue;
            if (text.size() >= maxLine) {
                tooLong = true;
                text.clear();
                text.shrink_to_fit();
                continue;
            }
            text += isWhite(c) ? ' ' : static_cast<char>(c);
        }
        // A line cut by the end of the file (or the byte limit) is the torn
        // tail of an interrupted write: it ends the reading unread.
        if (!newline)
            return 2;
        while (text.size() > 1 && text.back() == ' ')
            text.pop_back();
        if (tooLong || text.empty() || text[0] != '#')
            break;
        noteComment(text.c_str());
    }
    (*lineCounter)++;
    currentLine = *lineCounter;
    if (tooLong) {
        wmc_log(LOG_ERR, "%s: Reading event file <%s> at line <%d>, line longer than %zu bytes", fn,
                path, *lineCounter, maxLine);
        return -1;
    }
    wmc_log(LOG_DEBUG2, "%s: line=%s", fn, text.c_str());
    auto bad = [&](const char* what) {
        wmc_log(LOG_ERR, "%s: Reading event file <%s> at line <%d>, Bad event format: %s", fn, path,
                *lineCounter, what);
        return -1;
    };
    auto* rec = static_cast<eventRec*>(calloc(1, sizeof(eventRec)));
    if (rec == nullptr) {
        wmc_log(LOG_ERR, "%s: no memory", fn);
        return -1;
    }
    const char* cur = text.c_str();
    char typeName[20];
    int64_t t = 0;
    int rc = 0;
    if (_wmc_copyQStr(&cur, 20, 1, typeName, fn) != 0 ||
        (rec->type = wmc_event_type_by_name(typeName)) < 0)
        rc = bad("bad eventType");
    else if (_wmc_copyQStr(&cur, 12, 0, rec->version, fn) != 0)
        rc = bad("bad eventVersion");
    else if (readInt(&cur, &t, true) != 0)
        rc = bad("bad eventTimeStamp");
    else if (rec->time = t, _wmc_read_event_body(cur, rec) != 0)
        rc = bad(text.c_str());
    if (rc != 0) {
        wmc_free_event_record(rec);
        return -1;
    }
    *out = rec;
    return 0;
}

void wmc_free_event_record(eventRec* rec) {
    if (rec != nullptr) {
        wmc_free_event_body(rec);
        free(rec);
    }
}

// ---- Units ---------------------------------------------------------------------------------

const char WMC_EV_UNIT_MARK[] = "#unit ";

std::string wmc_event_unit_mark(size_t n) {
    return WMC_EV_UNIT_MARK + std::to_string(n) + "\n";
}

int wmc_event_take_unit_mark() {
    int n = lastUnitMark;
    lastUnitMark = -1;
    return n;
}

namespace {

bool readAt(int fd, std::string* out, int64_t from, size_t size) {
    out->resize(size);
    size_t done = 0;
    while (done < size) {
        ssize_t got = pread(fd, &(*out)[done], size - done,
                            static_cast<off_t>(from) + static_cast<off_t>(done));
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return false;
        done += static_cast<size_t>(got);
    }
    return true;
}

// Where the last unit mark line of the file starts, -1 when it has none,
// -2 when the file cannot be read.  Only the bytes after that mark are
// read (and, in a log without marks, the whole file once).
int64_t lastMarkAt(int fd, int64_t size) {
    const std::string mark = std::string("\n") + WMC_EV_UNIT_MARK;
    constexpr int64_t kChunk = 65536;
    std::string chunk;
    std::string after;  // the first bytes of the chunk after this one
    for (int64_t end = size; end > 0;) {
        int64_t from = std::max<int64_t>(0, end - kChunk);
        if (!readAt(fd, &chunk, from, static_cast<size_t>(end - from)))
            return -2;
        std::string joined = chunk + after;
        after = chunk.substr(0, std::min(chunk.size(), mark.size()));
        // A mark at the very start of the file has no line feed before it.
        if (from == 0)
            joined.insert(0, "\n");
        size_t at = joined.rfind(mark);
        // Only a mark that starts inside this chunk counts here; one that
        // starts in the next chunk was already looked at.
        while (at != std::string::npos) {
            int64_t offset = from + static_cast<int64_t>(at) + 1 - (from == 0 ? 1 : 0);
            if (offset <= end)
                return offset;
            at = at == 0 ? std::string::npos : joined.rfind(mark, at - 1);
        }
        end = from;
    }
    return -1;
}

}  // namespace

int64_t wmc_event_cut_incomplete_unit(int fd) {
    struct stat st;
    if (fstat(fd, &st) != 0)
        return -1;
    const int64_t size = st.st_size;
    int64_t at = lastMarkAt(fd, size);
    if (at == -2)
        return -1;
    if (at < 0)
        return 0;
    std::string tail;
    if (!readAt(fd, &tail, at, static_cast<size_t>(size - at)))
        return -1;
    size_t eol = tail.find('\n');
    if (eol == std::string::npos)
        return 0;  // an unterminated line is the torn tail's business
    long want = unitMarkCount(tail.substr(0, eol).c_str());
    if (want <= 0)
        return 0;
    long have = 0;
    for (size_t pos = eol + 1; pos < tail.size();) {
        size_t next = tail.find('\n', pos);
        if (next == std::string::npos)
            break;
        if (tail[pos] != '#')
            have++;
        pos = next + 1;
    }
    if (have >= want)
        return 0;
    if (ftruncate(fd, static_cast<off_t>(at)) != 0)
        return -1;
    return size - at;
}

void wmcUnitGate::Free::operator()(eventRec* r) const {
    wmc_free_event_body(r);
    free(r);
}

void wmcUnitGate::startUnit(int mark) {
    if (open_)
        drop();
    open_ = true;
    broken_ = false;
    expect_ = mark;
    held_.clear();
}

void wmcUnitGate::drop() {
    wmc_log(LOG_WARNING,
            "%s: dropped an incomplete unit of records (%d of %d whole): its call never "
            "completed",
            fn_, broken_ ? -1 : static_cast<int>(held_.size()),
            static_cast<int>(held_.size()) + expect_);
    dropped_++;
    held_.clear();
    open_ = false;
}

void wmcUnitGate::feed(int mark, const eventRec* rec) {
    if (mark > 0)
        startUnit(mark);
    if (!open_) {
        if (rec != nullptr)
            apply_(rec);
        return;
    }
    if (rec == nullptr) {
        broken_ = true;
    } else {
        std::unique_ptr<eventRec, Free> copy(static_cast<eventRec*>(malloc(sizeof(eventRec))));
        if (copy == nullptr) {
            broken_ = true;
        } else {
            memcpy(copy.get(), rec, sizeof(eventRec));
            // Template members are the snapshot's; a log record keeps none.
            if (copy->type == EVENT_TEMPLATE) {
                copy->body.tmpl.members = nullptr;
                copy->body.tmpl.nMembers = 0;
            }
            held_.push_back(std::move(copy));
        }
    }
    if (--expect_ > 0)
        return;
    if (broken_) {
        drop();
        return;
    }
    open_ = false;
    for (const auto& r : held_)
        apply_(r.get());
    held_.clear();
}

void wmcUnitGate::finish(int mark) {
    if (mark > 0)
        startUnit(mark);
    if (open_)
        drop();
}

void wmcEventRecReset_() {
    lastUnitMark = -1;
    if (recordBuf != nullptr) {
        wmc_free_event_body(recordBuf);
        free(recordBuf);
        recordBuf = nullptr;
    }
    currentLine = 0;
}
