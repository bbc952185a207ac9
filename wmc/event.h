// The module's event log in its work directory at run time: the file names,
// the live log opened for reading (replay) or appending, one writer per
// event of the provisioning manager and the inventory, and the switch that
// copies the live log aside once enough finished requests were cleaned.
// The record format is wmc/eventrec.h.
//
// Files are opened without following a symbolic link, must be regular
// files, get the mode 0644 and, when this call created them, the module's
// owner (fchown on the descriptor; the effective user never changes).
// SIGALRM is blocked while a file is opened.
//
// Thread-safety: opening, closing, writing and flushing the event stream
// happen under the event lock (re-entrant), so each record is written and
// flushed whole.  The settings and the clean count belong to the thread of
// the periodic check.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "util/confread.h"
#include "wmc/eventrec.h"

struct wmc_gparams;
struct provRequest;
struct provAction;

// Modes of _wmc_open_event_file.
enum { WMC_EV_READ = 1, WMC_EV_APPEND = 2, WMC_EV_REWRITE = 3 };
// Length of the header line that starts every written file.
enum { WMC_EV_HEADER = 80 };

// The module-wide state of the event log (one instance, wmcEv).
struct wmcEventLog {
    int initialised;
    std::string version;  // at most 11 characters
    std::string workdir;
    std::string live;     // <workdir>/vr.events
    std::string temp;     // .temp: full copy made at a switch
    std::string temp1;    // .temp.1: new scratch log of a switch
    std::string history;  // .0: records of the live log at the last switch
    std::string inventory;
    std::string inventoryTmp;
    std::string inventoryBack;  // built for completeness; the snapshot swap needs none
    FILE* stream;               // the live log, read or append
    FILE* scratchRead;          // the last switch's scratch streams
    FILE* scratchWrite;
    int32_t cleanCount;
    int64_t lastSwitchTime;
    int32_t maxFiles;
    int32_t minInterval;
    int32_t maxReqs;
    int switchDisabled;
    int callerUid;
    int ownerUid;
    std::string cleanText;  // wmc_event_clean_text's result
    // Size of the live log up to its last whole record written by this
    // stream: a failed or torn append is cut back to it before anything
    // else is written.
    int64_t goodEnd;
    int batching;       // records are gathered, not written (wmc_event_batch_begin)
    int batchFailed;    // a gathered record could not be made
    std::string batch;  // the gathered lines
};
extern wmcEventLog wmcEv;

// ---- Set-up and settings --------------------------------------------------------
// 0, or -1 for an empty version or directory or a path longer than 255.
// A null or empty file name means "vr.events".
int wmc_event_init(const char* version, const char* workdir, const char* fileName);
void wmc_event_set_uids(int callerUid, int ownerUid);
// A value below 1 keeps the previous one (with a warning).
void wmc_event_switch_setting(int maxFiles, int minInterval, int maxReqs);
// The settings from the parameters; the defaults (10 files, 1800 seconds)
// replace unset ones and are written back into the parameters.
int wmc_event_switch_setting_from_params(wmc_gparams* params);
const char* wmc_event_file_name();
// Frees the names, closes every stream; later writes fail.
int wmc_event_fini(int switchUser);
int wmc_event_disable_switch_events();

// ---- Opening and closing ----------------------------------------------------------
// A stream on path in mode 1 read, 2 append or 3 rewrite (the last two
// start an empty file with the header line), or null.
FILE* _wmc_open_event_file(const char* path, int mode, int switchUser);
int wmc_event_open_read(int switchUser);
// Opens the live log for appending: a torn last line and an incomplete
// last unit are cut off, the log is synced, and the reserve is made.
int wmc_event_open_append(int switchUser);
int wmc_event_close_file(int switchUser);
// 0 for a null stream; the stream is released even when its close fails.
int _wmc_event_close_file(FILE* stream, const char* path, int switchUser);
int wmc_event_eof();  // 1 at the end or when no stream is open
int wmc_event_file_eof(FILE* stream);
// Closes the event stream, reads the live log's size, reopens for appending.
int wmc_getCurVrEventLogPos(int64_t* size);

// ---- Writing ------------------------------------------------------------------------
// One record on the event stream with the module's version and the given
// time (0: now), flushed; caller names the messages.  0 or -1.
int _wmc_puteventrec_ex(eventRec* rec, const char* caller, int64_t time = 0);
int wmc_puteventrec_zu_inventory_file(FILE* stream, eventRec* rec);

// Records that must reach the log together or not at all (a submission's
// request and actions): between begin and commit the writers gather their
// lines; commit appends them as one unit in one write and fdatasync's them
// before it returns (every append is synced: sync is kept for callers); on any failure the log is
// cut back to where it was and -1 returned.  The event lock is held from begin to commit or abort,
// so nothing else is written in between.
void wmc_event_batch_begin();
int wmc_event_batch_commit(int sync, const char* caller);
void wmc_event_batch_abort();

// Whether the room kept free for the records that follow a library call
// is there (made when it can be): 0, or -1 (logged under caller) when no
// library action may be started now.  Every append is written as one
// unit (wmc/eventrec.h), synced before it returns, and refused unless the
// reserve stays free behind it; only the action-started records may use
// the reserve: the one written before a library call and the one after
// it, both of which it holds.
int wmc_event_keep_reserve(const char* caller);

// The record writers: 0, or -1 (not initialised, not open, bad argument, an
// identifier longer than its field, a failed write).
int wmc_log_provreq_new(const char* reqID, const provRequest* req);
int wmc_log_provreq_fini(const char* reqID, int state, const char* message);
int wmc_log_provreq_del(const char* reqID, int delFlags);
int wmc_log_provreq_clean(const char* reqID);
int wmc_log_set_workinfo(const char* machine, const char* workinfo);
int wmc_log_step_insert(const char* reqID, int subreqID, int stepID);
int wmc_log_action_new(const char* reqID, int subreqID, int stepID, int actionID,
                       const provAction* action);
int wmc_log_action_trigger(const char* reqID, int subreqID, int stepID, int actionID,
                           const char* prvActionId, const char* machineId, int64_t time = 0);
// The library refused the call that the last ACTION_TRIGGER of the action
// announced, and started nothing: replay puts the action back to NEW, to be
// triggered again.
int wmc_log_action_retry(const char* reqID, int subreqID, int stepID, int actionID);
int wmc_log_action_fini(const char* reqID, int subreqID, int stepID, int actionID, int state);
int wmc_log_switchLog(const char* nextReqId);
int wmc_log_hostControlLog(int opCode, const char* hostName);
int wmc_log_host_ineligible(const char* hostName);
int wmc_log_host_eligible(const char* hostName);
// A copy with newlines, carriage returns and both quotes as blanks, in one
// module-wide buffer that the next call replaces.
const char* wmc_event_clean_text(const char* text);

// ---- Switching ------------------------------------------------------------------------
void wmc_event_count_clean();
void wmc_event_reset_count(int switchFailed);
int wmc_event_is_need_switch();
int wmc_event_is_switching();
// Compacts the live log: what replay needs of it (the records of requests
// not yet cleaned, host controls not yet expired, and the request counter
// as a SWITCH_LOG record) is written to "vr.events.temp", synced and renamed
// over the live log; the old log stays as "vr.events.0" (its header carries
// the switch time).  The event stream must be closed.  0, or -1 with the
// live log untouched.
int wmc_event_switch();
// The same with the event stream open, for the periodic check: the records
// already written are compacted without holding the event lock, appends go
// on meanwhile and are carried over, and the stream is moved to the new
// log.  0, or -1 with the live log (and the stream on it) untouched, or the
// new log in place but the stream not reopened.
int wmc_event_switch_live();
void wmc_event_remove_switch_files();
int _wmc_event_create_dupevent();
int _wmc_event_copy_file(const char* mode, const char* dest, const char* src, int64_t destOffset,
                         int64_t srcOffset, int64_t headerTime);

// ---- Reading the live log -------------------------------------------------------------------
// The next record of the open event stream (the decoder's buffer: do not
// keep or free it), or null.
eventRec* wmc_get_event_record(int* lineCounter);

// Tests only: close everything and forget the state.
void wmcEventReset_();
