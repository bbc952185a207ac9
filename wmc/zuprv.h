// The adapter to the external provisioning library "libprv.so": loads it
// from a directory with dlopen, looks up its 29 entry points into a table,
// keeps the connection handle of the logon, and offers one thin call per
// entry point.  A call through an entry point the library lacks, or with a
// required text empty, gives -1 without reaching the library.
//
// Thread-safety: none; the connection is shared by every call, so calls
// come from one thread at a time.
#pragma once

#include <cstdint>

#include "wmc/prvlib.h"

// The library table: path, spare pointer, module handle, 29 entry points.
struct prvLibOps {
    char* path;
    void* spare;
    void* handle;
    prv_Logon_t prv_Logon;
    prv_Logoff_t prv_Logoff;
    prv_GetMachines_t prv_GetHypervisors;
    prv_GetMachines_t prv_GetPMs;
    prv_GetMachines_t prv_GetVMs;
    prv_GetVM_t prv_GetVM;
    prv_PowerOnVMOnAHost_t prv_PowerOnVMOnAHost;
    prv_MachineOp_t prv_ShutdownVM;
    prv_MachineOp_t prv_ForceShutdownVM;
    prv_MachineOp_t prv_SaveVM;
    prv_MachineHostOp_t prv_RestoreVMOnAHost;
    prv_CheckAction_t prv_CheckAction;
    prv_InstallVM_t prv_InstallVM;
    prv_MachineOp_t prv_UnInstallVM;
    prv_GetTemplates_t prv_GetTemplates;
    prv_Geterrno_t prv_Geterrno;
    prv_errmsg_t prv_errmsg;
    prv_freeupMachine_t prv_freeupMachine;
    prv_freeupAction_t prv_freeupAction;
    prv_freeupConnectionInfo_t prv_freeupConnectionInfo;
    prv_freeupTemplate_t prv_freeupTemplate;
    prv_SwitchPM_t prv_SwitchPM;
    prv_MachineOp_t prv_PowerOnPM;
    prv_MachineHostOp_t prv_MoveVM;
    prv_GetActions_t prv_GetActions;
    prv_MigrateVM_t prv_MigrateVM;
    prv_SnapShotHostOp_t prv_TakeSnapShot4VM;
    prv_SnapShotHostOp_t prv_RevertSnapShot4VM;
    prv_SnapShotOp_t prv_DeleteSnapShot4VM;
};

extern prvLibOps* prvLib;      // null when not loaded
extern prvConnHandle prvConn;  // 0 when not logged on

using prvLogFn = void (*)(int level, const char* format, ...);

// Loads directory/libprv.so and fills the table; a missing entry point is
// logged and left null.  0, or -1.  The time-out is not used.
int zu_init_prv(const char* dir, int timeout, prvLogFn logger);
// Frees the connection, unloads the library, frees the table; -1 without one.
int zu_unload_prv();
void* loadInterface(void* module, const char* name);

int zu_logon(const char* connect);
int zu_logoff();
int zu_get_hypervisors(int32_t* count, prvMachine*** array);
int zu_get_pms(int32_t* count, prvMachine*** array);
int zu_get_vms(int32_t* count, prvMachine*** array);
int zu_get_templates(int32_t* count, prvTemplate*** array);
int zu_get_vm(const char* name, prvMachine** out);
int zu_poweron_vm(const char* machine, const char* host, int32_t mem, int32_t ncpus,
                  prvAction** out);
int zu_shutdown_vm(const char* machine, int32_t force, prvAction** out);
int zu_save_vm(const char* machine, prvAction** out);
int zu_restore_vm(const char* machine, const char* host, prvAction** out);
int zu_check_action(prvAction* action);
int zu_check_action_by_id(const char* actionId, prvAction** out);
int zu_install_vm(const char* templateId, const char* name, const char* host, int32_t flags,
                  const char* ppsName, const char* ppsArgs, prvAction** out);
int zu_uninstall_vm(const char* machine, prvAction** out);
int zu_switch_pm(const char* machine, const char* templateId, const char* ppsName,
                 const char* ppsArgs, prvAction** out);
int zu_poweron_pm(const char* machine, prvAction** out);
int zu_move_vm(const char* machine, const char* host, prvAction** out);
int zu_live_migrate_vm(const char* machine, const char* host, uint32_t mode, int32_t maxExecTime,
                       int32_t maxDownTime, prvAction** out);
int zu_snapshot_vm(const char* machine, const char* file, const char* host, prvAction** out);
int zu_restart_vm(const char* machine, const char* file, const char* host, prvAction** out);
int zu_delete_checkpoint(const char* machine, const char* file, prvAction** out);
int zu_get_actions(int32_t* count, prvAction*** array);
int zu_geterrno();
const char* zu_errmsg();  // null when the entry point is missing
void zu_free_machine(prvMachine** machine);
void zu_free_template(prvTemplate** tmpl);
void zu_free_action(prvAction** action);
void zu_free_machines(int count, prvMachine** array);
void zu_free_templates(int count, prvTemplate** array);
