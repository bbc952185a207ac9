// The records and entry points of the external provisioning library
// "libprv.so", as the module sees them.  The library allocates every record
// it hands out and takes each back through its own free calls; the one
// record the module allocates itself is the query record of
// zu_check_action_by_id, which it also gives back to prv_freeupAction, so
// the library must free records with the C library's free().
//
// This header is the whole contract with the library: the module's adapter
// (zuprv.h) and the test double in wmc/testprv build against it.
#pragma once

#include <cstdint>

// One machine as the library reports it.
struct prvMachine {
    char* machid;        // the library's machine id
    char* mname;         // machine name
    int32_t mtype;       // 1 hypervisor, 2 physical machine, 3 virtual machine
    int32_t mstate;      // the library's own state number
    char* hostname;      //
    char* text1;         // not read by the inventory
    char* resgroup;      //
    char* templatename;  // the library's template name
    char* text2;         // handed back in the snapshot
    int64_t maxmem;      //
    int32_t ncpus;       //
    int32_t int2;        // not read by the inventory
    int64_t mem;         //
    int64_t lastPowerOn;
    int64_t lastPowerOff;
    char* ppsName;
    char* ppsArgs;
    // Kind-specific word: a hypervisor's type text (char*), a VM's
    // hypervisor host name (char*), or a physical machine's int32 pmKind
    // (0 state unknown, 2 being provisioned, otherwise mstate holds).
    void* kindData;
    int64_t createTime;
    char* destHyperid;
};

// One template as the library reports it.
struct prvTemplate {
    char* templateId;
    char* templateName;
    int32_t ttype;      // 1 resource-group template, 2 host-list template
    int32_t tword2;     // attribute word
    int32_t hypertype;  //
    union {
        char* resgroup;  // ttype 1
        char** hosts;    // ttype 2: null-terminated array of host names
    } u;
};

// One library action.  The module's query record is a zeroed record of
// exactly this size.
struct prvAction {
    char* actionId;
    int32_t state;  // 1 and 2 running, 3 done, 4 failed
    int32_t errCode;
    char* errMessage;
    char* machineId;  // the machine the action produced or worked on
    char reserved[48];
};
static_assert(sizeof(prvAction) == 80, "the query record is 80 bytes");

// The connection handle that prv_Logon fills.
using prvConnHandle = void*;

// Entry point shapes, in the order of the adapter's table.
extern "C" {
using prv_Logon_t = int (*)(const char* connect, prvConnHandle* conn);
using prv_Logoff_t = int (*)(prvConnHandle* conn);
using prv_GetMachines_t = int (*)(prvConnHandle conn, int32_t* count, prvMachine*** array);
using prv_GetVM_t = int (*)(prvConnHandle conn, const char* name, prvMachine** out);
using prv_PowerOnVMOnAHost_t = int (*)(prvConnHandle conn, const char* machine, const char* host,
                                       int32_t mem, int32_t ncpus, prvAction** out);
using prv_MachineOp_t = int (*)(prvConnHandle conn, const char* machine, prvAction** out);
using prv_MachineHostOp_t = int (*)(prvConnHandle conn, const char* machine, const char* host,
                                    prvAction** out);
using prv_CheckAction_t = int (*)(prvConnHandle conn, prvAction* action);
using prv_InstallVM_t = int (*)(prvConnHandle conn, const char* templateId, const char* name,
                                const char* host, int32_t flags, const char* ppsName,
                                const char* ppsArgs, prvAction** out);
using prv_GetTemplates_t = int (*)(prvConnHandle conn, int32_t* count, prvTemplate*** array);
using prv_Geterrno_t = int (*)();
using prv_errmsg_t = const char* (*)();
using prv_freeupMachine_t = void (*)(prvMachine** machine);
using prv_freeupAction_t = void (*)(prvAction** action);
using prv_freeupConnectionInfo_t = void (*)(prvConnHandle* conn);
using prv_freeupTemplate_t = void (*)(prvTemplate** tmpl);
using prv_SwitchPM_t = int (*)(prvConnHandle conn, const char* machine, const char* templateId,
                               const char* ppsName, const char* ppsArgs, prvAction** out);
using prv_GetActions_t = int (*)(prvConnHandle conn, int32_t* count, prvAction*** array);
using prv_MigrateVM_t = int (*)(prvConnHandle conn, const char* machine, const char* host,
                                uint32_t mode, int32_t maxExecTime, int32_t maxDownTime,
                                prvAction** out);
using prv_SnapShotHostOp_t = int (*)(prvConnHandle conn, const char* machine, const char* file,
                                     const char* host, prvAction** out);
using prv_SnapShotOp_t = int (*)(prvConnHandle conn, const char* machine, const char* file,
                                 prvAction** out);
}
