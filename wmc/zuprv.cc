// The provisioning library adapter over dlopen/dlsym.
#include "wmc/zuprv.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nt/security.h"
#include "util/logger.h"

prvLibOps* prvLib = nullptr;
prvConnHandle prvConn = nullptr;

namespace {

prvLogFn prvLogger = nullptr;

bool empty(const char* s) {
    return s == nullptr || s[0] == '\0';
}

template <typename Fn>
Fn entry(Fn prvLibOps::*field) {
    return prvLib == nullptr ? nullptr : prvLib->*field;
}

template <typename Fn>
void bind(void* module, Fn prvLibOps::*field, const char* name) {
    prvLib->*field = reinterpret_cast<Fn>(loadInterface(module, name));
}

}  // namespace

void* loadInterface(void* module, const char* name) {
    dlerror();
    void* sym = dlsym(module, name);
    if (sym == nullptr && prvLogger != nullptr)
        prvLogger(LOG_ERR, "%s: failed to load routine %s", __func__, name);
    return sym;
}

int zu_init_prv(const char* dir, int /*timeout*/, prvLogFn logger) {
    if (empty(dir) || logger == nullptr)
        return -1;
    prvLogger = logger;
    std::string path = std::string(dir) + "/" + "libprv.so";
    struct stat st;
    if (stat(path.c_str(), &st) != 0) {
        if (errno == ENOENT)
            logger(LOG_ERR, "%s: %s does not exist", __func__, path.c_str());
        else
            logger(LOG_ERR, "%s: %s() failed, %s.", __func__, "lstat", strerror(errno));
        return -1;
    }
    // The library runs inside the daemon as root: only a file root owns,
    // in directories only root may change, loaded from the descriptor that
    // was checked.
    void* module = loadOwnedLibrary(path.c_str(), __func__);
    if (module == nullptr && errno == EPERM) {
        logger(LOG_ERR,
               "%s: %s is not loaded: it and its directory must be owned by root and writable "
               "by no one else",
               __func__, path.c_str());
        return -1;
    }
    if (prvLib == nullptr) {
        prvLib = static_cast<prvLibOps*>(calloc(1, sizeof(prvLibOps)));
        if (prvLib == nullptr) {
            if (module != nullptr)
                dlclose(module);
            return -1;
        }
    }
    free(prvLib->path);
    prvLib->path = strdup(path.c_str());
    if (module == nullptr) {
        const char* why = dlerror();
        logger(LOG_ERR, "%s: %s() failed, %s: %s.", __func__, "dlopen", path.c_str(),
               why != nullptr ? why : "");
        zu_unload_prv();
        return -1;
    }
    prvLib->handle = module;
    bind(module, &prvLibOps::prv_Logon, "prv_Logon");
    bind(module, &prvLibOps::prv_Logoff, "prv_Logoff");
    bind(module, &prvLibOps::prv_GetHypervisors, "prv_GetHypervisors");
    bind(module, &prvLibOps::prv_GetPMs, "prv_GetPMs");
    bind(module, &prvLibOps::prv_GetVMs, "prv_GetVMs");
    bind(module, &prvLibOps::prv_GetVM, "prv_GetVM");
    bind(module, &prvLibOps::prv_PowerOnVMOnAHost, "prv_PowerOnVMOnAHost");
    bind(module, &prvLibOps::prv_ShutdownVM, "prv_ShutdownVM");
    bind(module, &prvLibOps::prv_ForceShutdownVM, "prv_ForceShutdownVM");
    bind(module, &prvLibOps::prv_SaveVM, "prv_SaveVM");
    bind(module, &prvLibOps::prv_RestoreVMOnAHost, "prv_RestoreVMOnAHost");
    bind(module, &prvLibOps::prv_CheckAction, "prv_CheckAction");
    bind(module, &prvLibOps::prv_InstallVM, "prv_InstallVM");
    bind(module, &prvLibOps::prv_UnInstallVM, "prv_UnInstallVM");
    bind(module, &prvLibOps::prv_GetTemplates, "prv_GetTemplates");
    bind(module, &prvLibOps::prv_Geterrno, "prv_Geterrno");
    bind(module, &prvLibOps::prv_errmsg, "prv_errmsg");
    bind(module, &prvLibOps::prv_freeupMachine, "prv_freeupMachine");
    bind(module, &prvLibOps::prv_freeupAction, "prv_freeupAction");
    bind(module, &prvLibOps::prv_freeupConnectionInfo, "prv_freeupConnectionInfo");
    bind(module, &prvLibOps::prv_freeupTemplate, "prv_freeupTemplate");
    bind(module, &prvLibOps::prv_SwitchPM, "prv_SwitchPM");
    bind(module, &prvLibOps::prv_PowerOnPM, "prv_PowerOnPM");
    bind(module, &prvLibOps::prv_MoveVM, "prv_MoveVM");
    bind(module, &prvLibOps::prv_GetActions, "prv_GetActions");
    bind(module, &prvLibOps::prv_MigrateVM, "prv_MigrateVM");
    bind(module, &prvLibOps::prv_TakeSnapShot4VM, "prv_TakeSnapShot4VM");
    bind(module, &prvLibOps::prv_RevertSnapShot4VM, "prv_RevertSnapShot4VM");
    bind(module, &prvLibOps::prv_DeleteSnapShot4VM, "prv_DeleteSnapShot4VM");
    return 0;
}

int zu_unload_prv() {
    if (prvLib == nullptr)
        return -1;
    if (prvConn != nullptr) {
        if (prvLib->prv_freeupConnectionInfo != nullptr)
            prvLib->prv_freeupConnectionInfo(&prvConn);
        prvConn = nullptr;
    }
    if (prvLib->handle != nullptr)
        dlclose(prvLib->handle);
    free(prvLib->path);
    free(prvLib->spare);
    free(prvLib);
    prvLib = nullptr;
    return 0;
}

int zu_logon(const char* connect) {
    auto fn = entry(&prvLibOps::prv_Logon);
    return fn == nullptr ? -1 : fn(connect, &prvConn);
}

int zu_logoff() {
    auto fn = entry(&prvLibOps::prv_Logoff);
    return fn == nullptr ? -1 : fn(&prvConn);
}

int zu_get_hypervisors(int32_t* count, prvMachine*** array) {
    auto fn = entry(&prvLibOps::prv_GetHypervisors);
    return fn == nullptr ? -1 : fn(prvConn, count, array);
}

int zu_get_pms(int32_t* count, prvMachine*** array) {
    auto fn = entry(&prvLibOps::prv_GetPMs);
    return fn == nullptr ? -1 : fn(prvConn, count, array);
}

int zu_get_vms(int32_t* count, prvMachine*** array) {
    auto fn = entry(&prvLibOps::prv_GetVMs);
    return fn == nullptr ? -1 : fn(prvConn, count, array);
}

int zu_get_templates(int32_t* count, prvTemplate*** array) {
    auto fn = entry(&prvLibOps::prv_GetTemplates);
    return fn == nullptr ? -1 : fn(prvConn, count, array);
}

int zu_get_vm(const char* name, prvMachine** out) {
    auto fn = entry(&prvLibOps::prv_GetVM);
    return (fn == nullptr || empty(name)) ? -1 : fn(prvConn, name, out);
}

int zu_poweron_vm(const char* machine, const char* host, int32_t mem, int32_t ncpus,
                  prvAction** out) {
    auto fn = entry(&prvLibOps::prv_PowerOnVMOnAHost);
    if (fn == nullptr || empty(machine) || empty(host))
        return -1;
    return fn(prvConn, machine, host, mem, ncpus, out);
}

int zu_shutdown_vm(const char* machine, int32_t force, prvAction** out) {
    auto fn =
        (force & 1) ? entry(&prvLibOps::prv_ForceShutdownVM) : entry(&prvLibOps::prv_ShutdownVM);
    return (fn == nullptr || empty(machine)) ? -1 : fn(prvConn, machine, out);
}

int zu_save_vm(const char* machine, prvAction** out) {
    auto fn = entry(&prvLibOps::prv_SaveVM);
    return fn == nullptr ? -1 : fn(prvConn, machine, out);
}

int zu_restore_vm(const char* machine, const char* host, prvAction** out) {
    auto fn = entry(&prvLibOps::prv_RestoreVMOnAHost);
    if (fn == nullptr || empty(machine) || empty(host))
        return -1;
    return fn(prvConn, machine, host, out);
}

int zu_check_action(prvAction* action) {
    auto fn = entry(&prvLibOps::prv_CheckAction);
    return (fn == nullptr || action == nullptr) ? -1 : fn(prvConn, action);
}

int zu_check_action_by_id(const char* actionId, prvAction** out) {
    if (empty(actionId) || out == nullptr)
        return -1;
    auto* query = static_cast<prvAction*>(calloc(1, sizeof(prvAction)));
    if (query == nullptr)
        return -1;
    query->actionId = strdup(actionId);
    auto fn = entry(&prvLibOps::prv_CheckAction);
    if (fn != nullptr && query->actionId != nullptr && fn(prvConn, query) >= 0) {
        *out = query;
        return 0;
    }
    zu_free_action(&query);
    if (query != nullptr) {  // no library free call to take it back
        free(query->actionId);
        free(query);
    }
    return -1;
}

int zu_install_vm(const char* templateId, const char* name, const char* host, int32_t flags,
                  const char* ppsName, const char* ppsArgs, prvAction** out) {
    auto fn = entry(&prvLibOps::prv_InstallVM);
    return fn == nullptr ? -1 : fn(prvConn, templateId, name, host, flags, ppsName, ppsArgs, out);
}

int zu_uninstall_vm(const char* machine, prvAction** out) {
    auto fn = entry(&prvLibOps::prv_UnInstallVM);
    return fn == nullptr ? -1 : fn(prvConn, machine, out);
}

int zu_switch_pm(const char* machine, const char* templateId, const char* ppsName,
                 const char* ppsArgs, prvAction** out) {
    auto fn = entry(&prvLibOps::prv_SwitchPM);
    return fn == nullptr ? -1 : fn(prvConn, machine, templateId, ppsName, ppsArgs, out);
}

int zu_poweron_pm(const char* machine, prvAction** out) {
    auto fn = entry(&prvLibOps::prv_PowerOnPM);
    return fn == nullptr ? -1 : fn(prvConn, machine, out);
}

int zu_move_vm(const char* machine, const char* host, prvAction** out) {
    auto fn = entry(&prvLibOps::prv_MoveVM);
    return fn == nullptr ? -1 : fn(prvConn, machine, host, out);
}

int zu_live_migrate_vm(const char* machine, const char* host, uint32_t mode, int32_t maxExecTime,
                       int32_t maxDownTime, prvAction** out) {
    auto fn = entry(&prvLibOps::prv_MigrateVM);
    return fn == nullptr ? -1 : fn(prvConn, machine, host, mode, maxExecTime, maxDownTime, out);
}

int zu_snapshot_vm(const char* machine, const char* file, const char* host, prvAction** out) {
    auto fn = entry(&prvLibOps::prv_TakeSnapShot4VM);
    return fn == nullptr ? -1 : fn(prvConn, machine, file, host, out);
}

int zu_restart_vm(const char* machine, const char* file, const char* host, prvAction** out) {
    auto fn = entry(&prvLibOps::prv_RevertSnapShot4VM);
    return fn == nullptr ? -1 : fn(prvConn, machine, file, host, out);
}

int zu_delete_checkpoint(const char* machine, const char* file, prvAction** out) {
    auto fn = entry(&prvLibOps::prv_DeleteSnapShot4VM);
    return fn == nullptr ? -1 : fn(prvConn, machine, file, out);
}

int zu_get_actions(int32_t* count, prvAction*** array) {
    auto fn = entry(&prvLibOps::prv_GetActions);
    if (fn == nullptr || count == nullptr || array == nullptr)
        return -1;
    return fn(prvConn, count, array);
}

int zu_geterrno() {
    auto fn = entry(&prvLibOps::prv_Geterrno);
    return fn == nullptr ? -1 : fn();
}

const char* zu_errmsg() {
    auto fn = entry(&prvLibOps::prv_errmsg);
    return fn == nullptr ? nullptr : fn();
}

void zu_free_machine(prvMachine** machine) {
    auto fn = entry(&prvLibOps::prv_freeupMachine);
    if (fn != nullptr && machine != nullptr && *machine != nullptr)
        fn(machine);
}

void zu_free_template(prvTemplate** tmpl) {
    auto fn = entry(&prvLibOps::prv_freeupTemplate);
    if (fn != nullptr && tmpl != nullptr && *tmpl != nullptr)
        fn(tmpl);
}

void zu_free_action(prvAction** action) {
    auto fn = entry(&prvLibOps::prv_freeupAction);
    if (fn != nullptr && action != nullptr && *action != nullptr) {
        fn(action);
        *action = nullptr;
    }
}

void zu_free_machines(int count, prvMachine** array) {
    if (array == nullptr)
        return;
    for (int i = 0; i < count; i++)
        if (array[i] != nullptr)
            zu_free_machine(&array[i]);
    free(array);
}

void zu_free_templates(int count, prvTemplate** array) {
    if (array == nullptr)
        return;
    for (int i = 0; i < count; i++)
        if (array[i] != nullptr)
            zu_free_template(&array[i]);
    free(array);
}
