// The inventory snapshot "vr.inventory" in the work directory: one MACHINE
// record per machine and one TEMPLATE record per template, as the
// provisioning library reported them, after the header line.  The module
// falls back on it when the library does not answer.
//
// A new snapshot is written to "vr.inventory.tmp", synced to the disk and
// renamed over "vr.inventory", so a crash leaves either the old or the new
// snapshot whole.  The paths come from wmc_event_init.
//
// Thread-safety: opening and closing take the event lock; the inventory
// calls these with its inventory lock held, which keeps snapshot writes and
// reads from overlapping.
#pragma once

#include <cstdio>

struct eventRec;
struct prvMachine;
struct prvTemplate;

// *out = a stream on the snapshot (or, temporary flag, on the temporary
// file), rewritten with a header (write flag) or read.  0 or -1.
int wmc_open_zu_inventory_file_ex(FILE** out, int write, int temporary);
int wmc_open_zu_inventory_file(FILE** out);
int wmc_open_zu_inventory_tmp_file(FILE** out);
// The temporary file is flushed and synced before it is closed.  0 or -1.
int wmc_close_zu_inventory_file_ex(FILE* stream, int switchUser, int temporary);
int wmc_close_zu_inventory_file(FILE* stream);
int wmc_close_zu_inventory_tmp_file(FILE* stream);

// Writes a new snapshot of the library records and puts it in place; a
// failure leaves "vr.inventory" as it was.  0 or -1.
int wmc_log_inventoryLog(int nMachines, prvMachine** machines, int nTemplates,
                         prvTemplate** templates);
int wmc_log_machineLog(FILE* stream, const prvMachine* machine);
int wmc_log_templateLog(FILE* stream, const prvTemplate* tmpl);
// Renames the temporary file over the snapshot; 0 also when there is none.
int wmc_finalize_zu_inventory_file();
int wmc_cleanup_zu_inventory_file();

// Reads the snapshot into four new arrays of new library records (virtual
// machines, hypervisors, physical machines, templates; null when empty),
// which the caller frees.  Reading stops quietly at the first bad line.
int wmc_replay_inventoryLog(int* nVms, prvMachine*** vms, int* nHvs, prvMachine*** hvs, int* nPms,
                            prvMachine*** pms, int* nTemplates, prvTemplate*** templates);
// One library record from a MACHINE or TEMPLATE record; 0 or -1.
int wmc_replay_machineLog(const eventRec* rec, prvMachine** out);
int wmc_replay_templateLog(const eventRec* rec, prvTemplate** out);
// Frees a record built by the module (every field with free()).
void wmc_free_prv_machine(prvMachine* m);
void wmc_free_prv_template(prvTemplate* t);
// Frees the four arrays wmc_replay_inventoryLog made, and their records.
void wmc_free_replayed_inventory(int nVms, prvMachine** vms, int nHvs, prvMachine** hvs, int nPms,
                                 prvMachine** pms, int nTemplates, prvTemplate** templates);
