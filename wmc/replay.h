// Rebuilding the provisioning manager's requests and the inventory's host
// controls from the live event log when the module starts again.  Each
// record is applied with the replay flag, so nothing is written back to the
// log while it is read; the log is opened for appending only afterwards.
//
// Thread-safety: runs once at start-up on the host's thread, before the
// periodic step; the handlers expect no other user of the manager's tables.
#pragma once

#include <cstdint>

struct eventRec;

// The module's recovery entry: -1 when the event log is not initialised, 0
// without a provisioning manager; inventoryFlag 1 first reads the snapshot.
int wmc_recover_events(int inventoryFlag);
// Replays the live log, rebuilds, switches when due, reopens for appending.
int wmc_init_event_with_recovery(const char* version, const char* workdir);
// Replays the live log from startOffset, reading at most byteLimit bytes
// (0: no limit), through a buffered file; leaves the event stream closed.
int wmc_replay_events(int64_t startOffset, int64_t byteLimit, int inventoryFlag);
// Applies one record by its type; -1 only for a null record.
int wmc_replay_event(const eventRec* rec);

int _wmc_replay_prov_req_new(const eventRec* rec);
int _wmc_replay_prov_req_fini(const eventRec* rec);
int _wmc_replay_prov_req_del(const eventRec* rec);
int _wmc_replay_prov_req_clean(const eventRec* rec);
int _wmc_replay_insert_step(const eventRec* rec);
int _wmc_replay_action_new(const eventRec* rec);
int _wmc_replay_action_trigger(const eventRec* rec);
int _wmc_replay_action_fini(const eventRec* rec);
// The ACTION_TRIGGER before it announced a call that the library refused
// without starting anything: the action is NEW again, to be triggered at
// the next check (flag 0x20), as it was in the process that wrote it.
int _wmc_replay_action_retry(const eventRec* rec);
int _wmc_replay_switch_log(const eventRec* rec);
int wmc_replay_hostControlLog(const eventRec* rec);
