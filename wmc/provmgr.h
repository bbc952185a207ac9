// Provisioning requests and their manager.  A request is a tree: sub-requests
// (run side by side) hold ordered steps (run one after the other) that hold
// actions (run together), each action one opcode on one or more machines.
// The request records are what a submitter builds; the tracking records are
// what the manager keeps while an accepted request runs.
//
// Thread-safety: the records and tables expect provMgrLock held by the
// caller (wmc_provmgr_lock), except wmc_provInfo_exists, which takes it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

#include "util/hashtab.h"
#include "util/lists.h"
#include "util/queuelink.h"
#include "util/slist.h"

struct wmc_gparams;
struct wmcTemplate;

// Opcodes.
enum {
    PROV_REQ_NEWVM = 0,
    PROV_REQ_IDLEVM = 1,
    PROV_REQ_POWEROFF = 2,
    PROV_REQ_SWITCHPM = 3,
    PROV_REQ_SAVEVM = 4,
    PROV_REQ_RESTOREVM = 5,
    PROV_REQ_POWEROFF_FORCEFULLY = 6,
    PROV_REQ_POWERON = 7,
    PROV_REQ_USEPM = 8,
    PROV_REQ_INSTALL_VM = 9,
    PROV_REQ_UNINSTALL_VM = 10,
    PROV_REQ_SWITCHHV = 11,
    PROV_REQ_MOVEVM = 12,
    PROV_REQ_LIVEMIGRATEVM = 13,
    PROV_REQ_CHECKPOINTVM = 14,
    PROV_REQ_RESTARTVM = 15,
    PROV_REQ_DELETE_CHECKPOINT = 16,
};

// States of requests, sub-requests, steps and actions.
enum {
    PROV_REQ_NEW = 0,
    PROV_REQ_IN_PROGRESS = 1,
    PROV_REQ_DONE = 2,
    PROV_REQ_FAILED = 3,
};

// ---- Request records (all strings owned) -----------------------------------------------

struct provAction {
    int32_t opcode;
    int32_t mtype;   // 2 physical machine, 4 virtual machine on the hypervisor in host
    char* templ;     // "template": names separated by blanks; the first is installed
    int32_t memory;  // MB; 0 or less: the machine's own maximum
    int32_t vcpus;
    int32_t num;
    char* machid;  // PROV_REQ_INSTALL_VM: the name of the machine to create
    char* host;
    int32_t flags;
    char* sourcehv;
    char* chkpntfilename;
    int32_t max_down_time;
    int32_t max_exec_time;
};

// A step: an entry of its sub-request's step list.
struct provStep {
    listEntry links;  // in its sub-request's step list
    sList* actions;   // provAction; new ones at the front
};

struct provSubRequest {
    listHead* steps;  // provStep
};

struct provRequest {
    char* who;
    char* hint;
    char* workinfo;  // decimal job id; "NQX" serves no job
    sList* subreqs;  // provSubRequest; new ones at the front
};

// The answer to a submitter.
struct provResult {
    char* reqId;
    int32_t flags;
    sList* hostEntries;  // "%d#%s" strings
    int32_t nHosts;
    char** hosts;
    int32_t prstate;  // 0 running, 1 done, 2 failed
    char* workinfo;
    time_t finished;
    int32_t errcode;
    char* errMessage;
};

// ---- Tracking records ----------------------------------------------------------------------

struct provInfo {
    listEntry links;  // in the request list
    char* reqId;
    int32_t state;
    provRequest* request;
    sList* subProvs;  // subProvInfo
    sList* targets;   // actionInfo (not owned)
    int32_t errcode;
    char* errMessage;
    time_t requested;
    time_t finished;
    int32_t flags;
    hTab* machNames;  // keys only
    hTab* machRegs;   // machine id -> machReg
};

struct subProvInfo {
    int32_t index;
    listHead* steps;  // stepInfo
    int32_t state;
};

struct stepInfo {
    listEntry links;  // in its sub-request's step list
    int32_t index;
    sList* actions;  // actionInfo
    int32_t state;
    time_t lastCheck;
    time_t doneTime;
};

struct actionInfo {
    int32_t index;
    provAction* action;
    char* machid;
    char* prvActionId;
    int32_t state;
    char* hostId;
    char* machName;
    int32_t flags;
    time_t stateTime;
};

// actionInfo flag: its start is on the disk without the library's action
// id (a stop came between the record written before the library call and
// the one after it); the action is looked for, never called again.
constexpr int32_t kActionStartUnknown = 0x100;

// The most machines one step of a request may ask for (the sum of its
// actions' num): each becomes a tracking record, and the count comes with
// the request.
constexpr int32_t kStepMachinesMax = 1024;

struct machReg {
    int32_t subreq;
    int32_t step;
    int32_t expectedState;  // 0 unknown, 1 on, 2 off, 4 suspend
    int32_t flags;
};

// What an action becomes for the provisioning library.  Strings owned.
struct zuProvReq {
    int32_t opcode;
    char* machid;
    int32_t mtype;
    char* host;
    char* templateId;
    char* scriptName;
    char* scriptArgs;
    int32_t vcpus;
    int32_t memory;
    int32_t installFlags;
    int32_t maxDownTime;
    int32_t maxExecTime;
    char* chkpntfilename;
};

struct prvAction;

// A queued library request, the id of the action it serves and the
// machine that action's started record names (null: none is written).
struct zuProvQueueEntry {
    zuProvReq* req;
    char* actionId;
    char* machineId;
};

// What the worker's call gave: flags 0x1 the call was made, 0x10 it failed
// or gave no usable action, 0x100 the worker wrote the action's started
// record.
struct zuProvReqResult {
    prvAction* action;
    int32_t flags;
    time_t time;
};

// The record handed to the host's post-action callback.
struct postActionData {
    char* host;
    int32_t opcode;
    int32_t status;  // 0 running, 1 done, 2 failed
    char* workinfo;  // absent for "NQX"
};

struct activeProvAction {
    int32_t subreq;
    int32_t step;
    int32_t action;
    char* prvActionId;
    int32_t opcode;
    char* machid;
    char* host;
    int32_t state;
    char* templ;
};

struct activeProvision {
    char* reqId;
    char* workinfo;
    char* who;
    sList* hosts;  // copies of the request's machine names
    time_t requested;
    time_t finished;
    int32_t state;
    int32_t nActions;
    activeProvAction* actions;
};

// The manager's settings, derived from the module parameters.
struct wmcProvSettings {
    int32_t updateInterval;
    int32_t requestTimeout;
    int32_t cleanPeriod;
    int32_t maxFinished;
    int32_t bulkPolling;
    int32_t failedThreshold;
    int32_t ineligiblePeriod;
    int32_t unexpectedWait;
    int32_t lostGrace;
    int32_t postActionMode;  // 0 per action, 1 per step, else none
};

// The manager's tables and settings (created by wmc_provmgr_init).
struct wmcProvMgr {
    int initialised;
    listHead* requests;    // "provmgr": provInfo in acceptance order
    hTab* requestIndex;    // reqId -> provInfo
    hTab* inProvisioning;  // machine ids
    hTab* workinfoIndex;   // workinfo -> sList of reqId copies
    hTab* preinstall;      // machine name -> workinfo copy
    hTab* queriedActions;  // made at first use
    int64_t lastReqId;
    // The worker's side (asynchronous mode), each under its own lock.
    sList* queue;          // "prov_req": zuProvQueueEntry in arrival order
    hTab* queueIndex;      // action id -> (nothing): ids queued
    hTab* triggerResults;  // action id -> zuProvReqResult
    hTab* polledActions;   // library action id -> prvAction
    int32_t outstanding;   // some request waits for a library action
    time_t lastPoll;       // the worker's last poll
    time_t lastQuery;      // the synchronous poll's last query
    wmcProvSettings settings;
};
extern wmcProvMgr wmcPm;

// ---- Request record operations ----------------------------------------------------------------
provAction* wmc_new_prov_action(int opcode, int mtype, const char* templ, int memory, int vcpus,
                                int num, const char* machid, const char* host, int flags,
                                const char* sourcehv, const char* chkpntfilename);
provAction* wmc_new_prov_action_basic(int opcode, int mtype, const char* templ, int memory,
                                      int vcpus, int num, const char* machid, const char* host,
                                      int flags);
provAction* wmc_new_restartvm_action(const char* machid, const char* host,
                                     const char* chkpntfilename);
provAction* wmc_new_savevm_action(const char* machid, const char* host);
provAction* wmc_new_restorevm_action(const char* machid, const char* host);
provAction* wmc_new_poweroff_action(const char* machid, const char* host);
int wmc_copy_prov_action(const provAction* src, provAction** out);
void wmc_free_prov_action(provAction* action);
// The action's text into buffer (at least 4096 bytes, or grown by the
// codec's own callers); 0, or -1 for null arguments.
int wmc_action_to_str(const provAction* action, char* buffer, size_t size);
provStep* wmc_create_prov_step();
int wmc_add_action_to_step(provStep* step, provAction* action);
void wmc_free_prov_step(provStep* step);
provSubRequest* wmc_create_prov_subrequest();
void wmc_add_step_to_subrequest(provSubRequest* sub, provStep* step, int atBack);
void wmc_free_prov_subrequest(provSubRequest* sub);
provRequest* wmc_create_prov_request(const char* who, const char* hint, const char* workinfo,
                                     sList* subreqs);
void wmc_add_subrequest_to_request(provRequest* req, provSubRequest* sub);
void wmc_free_prov_request(provRequest* req);
int wmc_get_request_opcode(const provRequest* req);
void wmc_free_provresult(provResult* result);
int wmc_copy_provresult(provResult* dest, const provResult* src);

// ---- Tracking records and the manager's tables -------------------------------------------------
provInfo* create_provInfo(const char* reqId);
subProvInfo* create_subProvInfo(int index);
stepInfo* create_stepInfo(int index);
void free_actionInfo(actionInfo* a);
void free_stepInfo(stepInfo* s);
void free_subProvInfo(subProvInfo* s);
void free_provInfo(provInfo* p);
const char* wmc_action_id(const provInfo* p, const subProvInfo* s, const stepInfo* st,
                          const actionInfo* a);
provInfo* wmc_get_provInfo_by_id(const char* reqId, hEnt** entry);
int wmc_provInfo_exists(const char* reqId);
provRequest* wmc_get_provRequest_by_id(const char* reqId);
int wmc_lookup_machine_in_provisioning(const char* machid, hEnt** entry);
int wmc_is_machine_in_provisioning(const char* machid);
sList* wmc_get_prov_reqId_by_workinfo(const char* workinfo, hEnt** entry);
sList* wmc_get_prov_reqIds_of_job(const char* workinfo, int* count);  // list of lists
int wmc_attach_reqId_to_workinfo(const char* reqId, const char* workinfo);
int wmc_detach_reqId_from_workinfo(const char* reqId, const char* workinfo);
int wmc_add_machine_in_preinstall_tab(const char* name, const char* workinfo);
void wmc_del_machine_in_preinstall_tab(const char* name);
int wmc_is_machine_in_preinstall_tab(const char* name);
int64_t wmc_get_last_reqId();
void wmc_set_last_reqId(int64_t value);
const char* wmc_state_name(int state);
int wmc_prstate_of(int state);
int wmc_machine_type_bits(int kind);

// Dumps.
void wmc_dump_actionInfo(const provAction* action, int level, const char* label);
void wmc_dump_prov_subrequest(const provSubRequest* sub, int level, const char* label);
void wmc_dump_prov_subrequests(const sList* subs, int level, const char* label);
void wmc_dump_prov_request(const provRequest* req, int level, const char* label);
void wmc_dump_provresult(const provResult* result, int level, const char* label);
// One post-action record at LOG_DEBUG: the opcode's name, the host, "done"
// (status 1) or "failed" (any other status) and the workinfo.
void wmc_dump_postaction_data(const postActionData* data);
void wmc_dump_provInfo(const provInfo* p);
void wmc_dump_provInfo_by_id(const char* reqId);

// Locks.
int wmc_provmgr_lock();
int wmc_provmgr_unlock();
int wmc_provqueue_lock();
int wmc_provqueue_unlock();
int wmc_provtrigger_lock();
int wmc_provtrigger_unlock();
int wmc_provactiontab_lock();
int wmc_provactiontab_unlock();
int wmc_provoutstanding_lock();
int wmc_provoutstanding_unlock();

// ---- Request text codec
// --------------------------------------------------------------------------
char* wmc_prov_request_to_str(const sList* subreqs);  // caller frees; null when nothing to write
sList* wmc_prov_request_from_str(const char* text);
provSubRequest* wmc_prov_subrequest_from_str(const char* text);
provAction* _get_action_bystr(const char* text);
void wmc_set_action_field(provAction* action, const char* key, const char* value);
char* wmc_strtok_r(char* text, const char* sep, char** save);

// ---- Registration and reservation (wmc/provreg.cc) ----------------------------------------
int register_provision_request(provRequest* req, char** reqId);
int wmc_validate_provReq(const provRequest* req);
int wmc_validate_subrequest(const provSubRequest* sub);
int wmc_validate_action(const provAction* action);
int wmc_register_provReq(provRequest* req, const char* reqId, provInfo** out);
int wmc_register_subrequest(provInfo* p, provSubRequest* sub, int index, int validate,
                            subProvInfo** out, int replay);
int wmc_register_step(provInfo* p, subProvInfo* s, provStep* step, int index, int validate,
                      stepInfo** out, int replay);
int wmc_register_action(provInfo* p, subProvInfo* s, stepInfo* st, provAction* action, int index,
                        actionInfo** out, int replay);
// 0, -1, or -2 when the action's hypervisor is excluded.
int wmc_find_machine_for_action(provInfo* p, subProvInfo* s, stepInfo* st, actionInfo* a);
// Whether the machine may take the action: the check set of the opcode
// (wmc_isMachineValid); 0 or -1.
int wmc_validate_machine_by_action(const char* machid, const provAction* action);
int wmc_register_machine_by_action(provInfo* p, const char* machid, int explicitMachine,
                                   int subIndex, int stepIndex, const provAction* action, int spare,
                                   int* isNew);
int wmc_provmgr_set_machine_provisioning_state(provInfo* p, const char* machid,
                                               const provAction* action, int isNew,
                                               int32_t* regFlags);
int wmc_provmgr_unregister_machine_attached(const char* machid, machReg* reg, int stepIndex,
                                            const char* workinfo, int relFlags);
int wmc_provmgr_unregister_aMachine(provInfo* p, const char* machid, int stepIndex, int relFlags);
int wmc_provmgr_unregister_machines(provInfo* p, int relFlags);
int wmc_accept_a_prov_request(provInfo* p);
int wmc_unregister_provReq(provInfo* p);
int _wmc_log_new_provision(provInfo* p);
// Final-step actions get flag 0x1, the request its kind flags and names.
void wmc_mark_final_actions(provInfo* p);

// ---- Running a request (wmc/provrun.cc) --------------------------------------------------------
int do_provision_request_by_id(const char* reqId);
int do_provision_request(provInfo* p);
int do_subProvision_request(provInfo* p, subProvInfo* s);
int do_provision_step(provInfo* p, subProvInfo* s, stepInfo* st, stepInfo** newStep);
int do_provision_action(provInfo* p, subProvInfo* s, stepInfo* st, actionInfo* a);
int wmc_insert_actionInStep(provInfo* p, subProvInfo* s, int stepIndex, const provAction* values,
                            int actionIndex, stepInfo** newStep);
int make_stepId_in_order(provInfo* p, subProvInfo* s, stepInfo* from, int replay);
wmcTemplate* wmc_pick_template_by_actionInfo(const actionInfo* a);
const char* wmc_first_template_name(const char* list);
int wmc_provmgr_check_grace_period(actionInfo* a);

// ---- Library calls and the worker (wmc/provcall.cc) -----------------------------------------
int wmc_do_zu_prov_req(const zuProvReq* req, prvAction** out);
int wmc_copy_zu_prov_req(const zuProvReq* req, zuProvReq** out);
// Synchronous: calls the library now.  Asynchronous: queues the request
// for the worker, which writes the action's started record (naming
// machineId) right after its library call.
int wmc_enqueue_zu_prov_req(const char* actionId, const zuProvReq* req, prvAction** out,
                            const char* machineId = nullptr);
int wmc_dequeue_zu_prov_req(queueHead** out);
int wmc_drop_queued_prov_req(provInfo* p, int subIndex, stepInfo* st, int actionIndex);
int wmc_drop_queued_prov_reqs(provInfo* p);
int wmc_trigger_prov_requests();
int wmc_enqueue_zu_prov_actions();
int wmc_get_outstanding_flag();
void wmc_set_outstanding_flag(int value);
int wmc_query_prvActions();
int wmc_take_queried_action(const char* prvActionId, prvAction** out);
int wmc_check_action_by_id(provInfo* p, subProvInfo* s, stepInfo* st, actionInfo* a,
                           prvAction** out);
int wmc_dequeue_zu_prov_reqResult(provInfo* p, subProvInfo* s, stepInfo* st, actionInfo* a);
int wmc_dequeue_zu_prov_reqResult_ex(provInfo* p, subProvInfo* s, stepInfo* st, actionInfo* a,
                                     int noApply);
int wmc_drop_prov_reqResults(provInfo* p);
int set_action_state_by_PRV_action(provInfo* p, actionInfo* a, const prvAction* action);
int wmc_provmgr_handle_failure_on_host_by_actionInfo(const actionInfo* a, int flag);
int wmc_provInfo_has_outstanding_actions(const provInfo* p);
int wmc_has_outstanding_actions();
// Powers a VM off at once, outside any request; 0 or -1.
int wmc_shutdown_vm_forcefully(const char* machid);
void wmc_free_prov_libreq(zuProvReq* req);
void wmc_free_prov_queue_entry(zuProvQueueEntry* entry);
void wmc_free_prov_reqresult(zuProvReqResult* result);

// ---- Checking and completing (wmc/provcheck.cc) -------------------------------------------------
int check_provision_request_by_id(const char* reqId);
int check_provision_request(provInfo* p);
int check_subProvision_request(provInfo* p, subProvInfo* s);
int check_provision_step(provInfo* p, subProvInfo* s, stepInfo* st, stepInfo* next);
int check_provision_action(provInfo* p, subProvInfo* s, stepInfo* st, actionInfo* a);
int wmc_is_host_ready_for_action(int opcode, int mtype, const char* machid, const char* templ);
int wmc_construct_post_action_data(provInfo* p, actionInfo* a, postActionData** out);
int wmc_do_post_action(provInfo* p, actionInfo* a);
int wmc_do_post_actions(provInfo* p, sList* actions);
int wmc_construct_targetlist(provInfo* p, sList** out);
int wmc_count_target_slots(const provInfo* p);
int wmc_construct_targetHostnames(provInfo* p, int* count, char*** names);
int construct_result_by_provInfo(provInfo* p, provResult** out);
int wmc_get_provresult(const char* reqId, provResult** out);
int try_callback(provInfo* p);
int wmc_clean_prov_request(provInfo* p);
int wmc_fill_installed_machine(provInfo* p, actionInfo* a, stepInfo* next);
int _wmc_unreg_action_installed_machine(actionInfo* a, const prvAction* action);
void wmc_free_post_action_data(postActionData* d);

// ---- The request API and the manager's lifecycle (wmc/provapi.cc) -------------------------------
int wmc_provmgr_init();
void wmc_provmgr_fini();
int wmc_provmgr_set_params(const wmc_gparams* params);
int wmc_check_provision_requests();
// Submits a request; 0 or -1.  The manager takes the request over either
// way.  *result, when given, is a new result the caller frees.
int wmc_provision(provRequest* req, provResult** result);
int wmc_delete_prov_request_ex(const char* reqId, int relFlags, int keep);
int wmc_delete_prov_request(const char* reqId, int relFlags);
// 0 with at least one record, -2 when nothing matches, -1 on failure.
int wmc_query_active_prov_requests(const char* reqId, const char* workinfo, int* count,
                                   activeProvision** out);
int wmc_query_active_prov_request_by_id(const char* reqId, int* count, activeProvision** out);
int wmc_query_active_prov_requests_ex(const char* workinfo, int* count, activeProvision** out,
                                      int spare);
void wmc_dump_active_provision(const activeProvision* rec);
void wmc_dump_active_prov_action(const activeProvAction* a, int level);
// Frees the records' contents and then the array of count records.
void wmc_free_active_provision(activeProvision* recs, int count);
int wmc_provmgr_has_active_provreq_by_workinfo(const char* workinfo);
int wmc_is_correct_request(const provRequest* req, int opcode);
int wmc_set_livemig_times(provRequest* req, int maxExecTime, int maxDownTime);
int wmc_is_migrating_request(const char* host, const provResult* result, provRequest* req,
                             int flag);
int wmc_post_replay();
int register_machines_in_provisioning(provInfo* p, int replay);
// Tests only: the settings back to their defaults.
void wmcProvMgrSettingsReset_();

// A request or action in a final state.
inline bool provReqFinished(int state) {
    return state == PROV_REQ_DONE || state == PROV_REQ_FAILED;
}
// The work information of the daemon's own housekeeping requests.
inline bool provFromNqx(const char* workinfo) {
    return workinfo != nullptr && strcmp(workinfo, "NQX") == 0;
}
