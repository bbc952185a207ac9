// The record format of the module's event log and inventory snapshot: one
// text line per record, the quoted type name and version, the time, then
// the fields of the type, strings quoted with inner quotes doubled.  Every
// reader skips lines that begin with '#' (the 80-byte header line).
//
// Identifier and host-name fields are wider than the historical 39 and 63
// characters: a cut machine id would replay as another machine.  Only the
// module and its iterator read these files.
//
// Thread-safety: the decoders share one module-wide record buffer; callers
// hold the event lock or run on one thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

struct bufFile;

enum {
    EVENT_PROVREQ_NEW = 1,
    EVENT_PROVREQ_FINI = 2,
    EVENT_PROVREQ_DEL = 3,
    EVENT_PROVREQ_CLEAN = 4,
    EVENT_PROVREQ_SETWORKINFO = 5,
    EVENT_SET_INSERT = 6,
    EVENT_ACTION_NEW = 7,
    EVENT_ACTION_TRIGGER = 8,
    EVENT_ACTION_FINI = 9,
    EVENT_SWITCH_LOG = 10,
    EVENT_MACHINE = 11,
    EVENT_TEMPLATE = 12,
    EVENT_HOSTCTRL = 13,
    // Undoes the ACTION_TRIGGER written before a library call that the
    // library refused without starting an action: the action is to be
    // triggered again.  Logs written before it existed never hold it.
    EVENT_ACTION_RETRY = 14,
};

// Field limits (characters; the arrays hold one more).
enum {
    EV_REQID = 63,
    EV_WORKINFO = 23,
    EV_WHO = 63,
    EV_MESSAGE = 1023,
    EV_NAME = 1024,  // machine ids, host names, library ids, file names
    EV_TEMPLATE = 127,
    EV_TEXT1 = 63,
    EV_TEXT2 = 39,
    EV_PPSNAME = 511,
    EV_PPSARGS = 4095,
    EV_HYPERTYPE = 511,
};

struct provNewLog {
    char reqID[EV_REQID + 1];
    char workinfo[EV_WORKINFO + 1];
    char who[EV_WHO + 1];
    int32_t nSubRequests;
};
struct provFiniLog {
    char reqID[EV_REQID + 1];
    int32_t failed;
    char errMessage[EV_MESSAGE + 1];
};
struct provDelLog {
    char reqID[EV_REQID + 1];
    int32_t delFlags;
};
struct provCleanLog {
    char reqID[EV_REQID + 1];
};
struct setWorkInfoLog {
    char machine[EV_NAME + 1];
    char workinfo[EV_WORKINFO + 1];
};
struct insertStepLog {
    char reqID[EV_REQID + 1];
    int32_t subreqID;
    int32_t stepID;
};
struct newActionLog {
    char reqID[EV_REQID + 1];
    int32_t subreqID;
    int32_t stepID;
    int32_t actionID;
    int32_t opcode;
    int32_t mtype;
    char machid[EV_NAME + 1];
    int32_t vcpus;
    int32_t memory;
    char templ[EV_TEMPLATE + 1];
    char host[EV_NAME + 1];
    char sourcehv[EV_NAME + 1];
    char chkpntfilename[EV_NAME + 1];
};
struct trigActionLog {
    char reqID[EV_REQID + 1];
    int32_t subreqID;
    int32_t stepID;
    int32_t actionID;
    char prvActionId[EV_NAME + 1];
    char machineId[EV_NAME + 1];
};
struct retryActionLog {
    char reqID[EV_REQID + 1];
    int32_t subreqID;
    int32_t stepID;
    int32_t actionID;
};
struct finiActionLog {
    char reqID[EV_REQID + 1];
    int32_t subreqID;
    int32_t stepID;
    int32_t actionID;
    int32_t failed;
};
struct switchLog {
    char nextReqId[EV_REQID + 1];
};
struct machineLog {
    char machid[EV_NAME + 1];
    char mname[EV_NAME + 1];
    int32_t mtype;
    int32_t mstate;
    char hostname[EV_NAME + 1];
    char text1[EV_TEXT1 + 1];
    char resgroup[EV_TEMPLATE + 1];
    char templatename[EV_TEMPLATE + 1];
    char text2[EV_TEXT2 + 1];
    char ppsName[EV_PPSNAME + 1];
    char ppsArgs[EV_PPSARGS + 1];
    char hypertype[EV_HYPERTYPE + 1];
    char hypervisor[EV_NAME + 1];
    int32_t pmKind;
    int64_t createTime;
    int64_t lastPowerOff;
    int64_t lastPowerOn;
    int32_t ncpus;
    int32_t int2;
    int32_t maxmem;
};
struct templateLog {
    char templateId[EV_NAME + 1];
    char templateName[EV_TEMPLATE + 1];
    int32_t tword2;
    int32_t ttype;
    char ttext[EV_TEMPLATE + 1];
    int32_t nMembers;
    char (*members)[EV_NAME + 1];  // nMembers names, owned by the record
};
struct hostControlLog {
    char hostName[EV_NAME + 1];
    int32_t opCode;  // 1 ineligible, 2 eligible again
};

struct eventRec {
    char version[12];
    int32_t type;
    int64_t time;
    union {
        provNewLog provNew;
        provFiniLog provFini;
        provDelLog provDel;
        provCleanLog provClean;
        setWorkInfoLog setWorkInfo;
        insertStepLog insertStep;
        newActionLog newAction;
        trigActionLog trigAction;
        finiActionLog finiAction;
        switchLog switchL;
        machineLog machine;
        templateLog tmpl;
        hostControlLog hostControl;
        retryActionLog retryAction;
    } body;
};

// The code of a type name (exact), or -1; the name of a code, or null.
int wmc_event_type_by_name(const char* name);
const char* wmc_event_type_name(int type);
// The request a record belongs to, or null for records of no request.
const char* wmc_event_req_id(const eventRec* r);
// Writes one record line; 0 or -1.
int _wmc_puteventrec(FILE* stream, const eventRec* rec);
// The record's line, line feed included, into *out; 0, or -1 for an
// unknown type.
int _wmc_format_eventrec(const eventRec* rec, std::string* out);
// The longest line (line feed excluded) any record of the event log can
// take: every text at its limit with each character a doubled quote.
size_t wmc_event_max_line();
// Reads the next record line into the module's record buffer (freed by the
// next call; the caller must not keep or free it); null at the end of the
// file or on a bad line.  *lineCounter (not negative) grows per line read.
// A line longer than maxLine bytes (0: no limit) is consumed without being
// stored and is a bad line.  A last line without a line feed is a torn
// write: it is never delivered.
eventRec* _wmc_get_event_record_ex(FILE* stream, int* lineCounter, size_t maxLine = 0);
// The next record of a buffered file into *out, a new record the caller
// frees with wmc_free_event_record: 0; 2 at the end of the file; -1 on a
// bad line (consumed: the caller reads on).  *lineCounter grows per
// non-comment line.
int _wmc_get_event_record_by_handler(bufFile* file, int* lineCounter, eventRec** out);
void wmc_free_event_record(eventRec* rec);
// Parses the fields after the type, version and time; 0 or -1.
int _wmc_read_event_body(const char* rest, eventRec* rec);
// One quoted value shorter than limit (non-empty when asked) into dest;
// the cursor moves past it and the blank after it.  0 or -1.
int _wmc_copyQStr(const char** cursor, int limit, int nonEmpty, char* dest, const char* caller);
// The next line: blanks for tabs and other white space, trailing blanks
// removed; null at the end, also for a last line without a line feed
// (nqerrno "no memory" when memory ran out).  The caller frees the line.
char* _wmc_read_event_line(FILE* stream);
// The same; a line longer than maxLine bytes (0: no limit) is read to its
// end without being kept and gives "" with *tooLong set.
char* _wmc_read_event_line_ex(FILE* stream, size_t maxLine, int* tooLong);
// Frees what a record owns (the template members).
void wmc_free_event_body(eventRec* rec);
// Tests only: frees the decoder's record buffer.
void wmcEventRecReset_();

// ---- Units ---------------------------------------------------------------------------------
// The records of one call are appended as one unit: a comment line
// "#unit N" and then the call's N record lines.  Every reader of the format
// skips comment lines, so old readers see the records as before; replay
// and the switch apply a unit only when all N records follow whole, so a
// write that a power loss cut at a line end never replays half a call.
// Records before any mark (a log written before units existed, the body of
// a compacted log) stand alone, as they always did.
extern const char WMC_EV_UNIT_MARK[];  // "#unit "
// The mark line for a unit of n records, with its line feed.
std::string wmc_event_unit_mark(size_t n);
// The count of the unit mark the decoders skipped last (since the previous
// call), or -1 when they skipped none.  Reading it clears it.
int wmc_event_take_unit_mark();
// Cuts an incomplete last unit (its mark without all of its records) off
// an open log file that ends with a line feed; the bytes cut, 0 when the
// last unit is whole, -1 when the file cannot be read or cut.
int64_t wmc_event_cut_incomplete_unit(int fd);

// Holds the records of a unit until the unit is whole, then hands them on
// in order; a unit cut short (the file ended, a record was bad, or the next
// mark came first) is dropped with one log line naming fn.
class wmcUnitGate {
  public:
    using Apply = std::function<void(const eventRec*)>;
    wmcUnitGate(const char* fn, Apply apply) : fn_(fn), apply_(std::move(apply)) {}
    // One read: mark is what wmc_event_take_unit_mark gave after it; rec the
    // record, or null for a bad line.
    void feed(int mark, const eventRec* rec);
    // The end of the file, after the last read (mark: a mark skipped there).
    void finish(int mark);
    int dropped() const { return dropped_; }

  private:
    struct Free {
        void operator()(eventRec* r) const;
    };
    void startUnit(int mark);
    void drop();
    const char* fn_;
    Apply apply_;
    int expect_ = 0;  // records of the open unit still to come
    bool open_ = false;
    bool broken_ = false;
    int dropped_ = 0;
    std::vector<std::unique_ptr<eventRec, Free>> held_;
};
