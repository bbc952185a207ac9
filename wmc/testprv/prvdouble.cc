// A scriptable provisioning library for the module's tests: a small world of
// hypervisors, machines, templates and actions that the tests fill through
// the prvd_* control calls, and the library's entry points over it.  Every
// record handed out is a fresh malloc'd deep copy that the caller gives
// back through the free calls; the double counts what is still out.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "wmc/prvlib.h"

namespace {

struct World {
    std::string acceptConnect;  // empty: any non-empty connect string
    std::vector<prvMachine*> machines;
    std::vector<prvTemplate*> templates;
    std::vector<prvAction*> actions;
    std::map<std::string, int> forced;  // entry point -> result
    std::string calls;
    std::string lastError;
    std::set<void*> out;  // records handed out and not yet given back
    std::map<std::string, int> freed;
    int nextAction = 1;
    int token = 0;
    std::string callLog;    // file every operation is appended to; empty: none
    std::string stopEntry;  // operation at which the caller is held for good
    int stopFd = -1;        // told "b" (held before the call) or "a" (after it)
    bool stopAfter = false;
};
World& world() {
    static World w;
    return w;
}

char* dup(const char* s) {
    return s == nullptr ? nullptr : strdup(s);
}

void note(const std::string& line) {
    world().calls += line + "\n";
}

bool forced(const char* name, int* rc) {
    auto it = world().forced.find(name);
    if (it == world().forced.end())
        return false;
    *rc = it->second;
    world().lastError = std::string(name) + " refused";
    return true;
}

void freeMachineFields(prvMachine* m) {
    free(m->machid);
    free(m->mname);
    free(m->hostname);
    free(m->text1);
    free(m->resgroup);
    free(m->templatename);
    free(m->text2);
    free(m->ppsName);
    free(m->ppsArgs);
    free(m->kindData);
    free(m->destHyperid);
}

prvMachine* copyMachine(const prvMachine* src) {
    auto* m = static_cast<prvMachine*>(calloc(1, sizeof(prvMachine)));
    *m = *src;
    m->machid = dup(src->machid);
    m->mname = dup(src->mname);
    m->hostname = dup(src->hostname);
    m->text1 = dup(src->text1);
    m->resgroup = dup(src->resgroup);
    m->templatename = dup(src->templatename);
    m->text2 = dup(src->text2);
    m->ppsName = dup(src->ppsName);
    m->ppsArgs = dup(src->ppsArgs);
    m->destHyperid = dup(src->destHyperid);
    m->kindData = nullptr;
    if (src->kindData != nullptr) {
        if (src->mtype == 2) {
            auto* word = static_cast<int32_t*>(malloc(sizeof(int32_t)));
            *word = *static_cast<const int32_t*>(src->kindData);
            m->kindData = word;
        } else {
            m->kindData = dup(static_cast<const char*>(src->kindData));
        }
    }
    return m;
}

prvTemplate* copyTemplate(const prvTemplate* src) {
    auto* t = static_cast<prvTemplate*>(calloc(1, sizeof(prvTemplate)));
    *t = *src;
    t->templateId = dup(src->templateId);
    t->templateName = dup(src->templateName);
    if (src->ttype == 2) {
        size_t n = 0;
        while (src->u.hosts != nullptr && src->u.hosts[n] != nullptr)
            n++;
        t->u.hosts = static_cast<char**>(calloc(n + 1, sizeof(char*)));
        for (size_t i = 0; i < n; i++)
            t->u.hosts[i] = dup(src->u.hosts[i]);
    } else {
        t->u.resgroup = dup(src->u.resgroup);
    }
    return t;
}

void freeTemplateFields(prvTemplate* t) {
    free(t->templateId);
    free(t->templateName);
    if (t->ttype == 2) {
        for (size_t i = 0; t->u.hosts != nullptr && t->u.hosts[i] != nullptr; i++)
            free(t->u.hosts[i]);
        free(t->u.hosts);
    } else {
        free(t->u.resgroup);
    }
}

prvAction* copyAction(const prvAction* src) {
    auto* a = static_cast<prvAction*>(calloc(1, sizeof(prvAction)));
    a->actionId = dup(src->actionId);
    a->state = src->state;
    a->errCode = src->errCode;
    a->errMessage = dup(src->errMessage);
    a->machineId = dup(src->machineId);
    return a;
}

void freeActionFields(prvAction* a) {
    free(a->actionId);
    free(a->errMessage);
    free(a->machineId);
}

int listMachines(const char* name, int kind, int32_t* count, prvMachine*** array) {
    note(name);
    int rc;
    if (forced(name, &rc))
        return rc;
    std::vector<prvMachine*> picked;
    for (auto* m : world().machines)
        if (m->mtype == kind)
            picked.push_back(m);
    *count = static_cast<int32_t>(picked.size());
    *array = static_cast<prvMachine**>(calloc(picked.size() + 1, sizeof(prvMachine*)));
    for (size_t i = 0; i < picked.size(); i++) {
        (*array)[i] = copyMachine(picked[i]);
        world().out.insert((*array)[i]);
    }
    return 0;
}

bool knownAction(const std::string& id) {
    for (auto* a : world().actions)
        if (id == a->actionId)
            return true;
    return false;
}

// The caller of the operation never comes back: the test is told through
// the descriptor, and the process waits there to be killed.
void holdForGood(const char* name, bool after) {
    World& w = world();
    if (w.stopFd < 0 || w.stopEntry != name || w.stopAfter != after)
        return;
    ssize_t n = write(w.stopFd, after ? "a" : "b", 1);
    (void)n;
    for (;;)
        pause();
}

void appendCallLog(const std::string& line) {
    if (world().callLog.empty())
        return;
    int fd = open(world().callLog.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd < 0)
        return;
    ssize_t n = write(fd, line.data(), line.size());
    (void)n;
    close(fd);
}

// One operation: noted with its arguments, then a new running action.
int operation(const char* name, const std::string& args, const char* machine, prvAction** out) {
    holdForGood(name, false);
    note(std::string(name) + " " + args);
    int rc;
    if (forced(name, &rc))
        return rc;
    prvAction a{};
    // Ids stay unique across a restart that brought its actions back.
    std::string id;
    do
        id = "act-" + std::to_string(world().nextAction++);
    while (knownAction(id));
    a.actionId = const_cast<char*>(id.c_str());
    a.state = 1;
    a.machineId = const_cast<char*>(machine);
    world().actions.push_back(copyAction(&a));
    if (out != nullptr) {
        *out = copyAction(&a);
        world().out.insert(*out);
    }
    appendCallLog(std::string(name) + " " + args + " -> " + id + "\n");
    holdForGood(name, true);
    return 0;
}

std::string s(const char* p) {
    return p == nullptr ? "(null)" : p;
}

}  // namespace

extern "C" {

// ---- Control API for tests ------------------------------------------------------

void prvd_reset() {
    World& w = world();
    for (auto* m : w.machines) {
        freeMachineFields(m);
        free(m);
    }
    for (auto* t : w.templates) {
        freeTemplateFields(t);
        free(t);
    }
    for (auto* a : w.actions) {
        freeActionFields(a);
        free(a);
    }
    w = World();
}

void prvd_accept_connect(const char* connect) {
    world().acceptConnect = s(connect == nullptr ? "" : connect);
}

void prvd_add_machine(const prvMachine* m) {
    world().machines.push_back(copyMachine(m));
}

void prvd_add_template(const prvTemplate* t) {
    world().templates.push_back(copyTemplate(t));
}

void prvd_add_action(const char* id, int state, int errCode, const char* msg,
                     const char* machineId) {
    prvAction a{};
    a.actionId = const_cast<char*>(id);
    a.state = state;
    a.errCode = errCode;
    a.errMessage = const_cast<char*>(msg);
    a.machineId = const_cast<char*>(machineId);
    world().actions.push_back(copyAction(&a));
}

// The library's later answer for an action: its state, error and machine
// (an unknown id is added).
void prvd_set_action(const char* id, int state, int errCode, const char* msg,
                     const char* machineId) {
    for (auto*& a : world().actions)
        if (strcmp(a->actionId, id) == 0) {
            freeActionFields(a);
            free(a);
            prvAction v{};
            v.actionId = const_cast<char*>(id);
            v.state = state;
            v.errCode = errCode;
            v.errMessage = const_cast<char*>(msg);
            v.machineId = const_cast<char*>(machineId);
            a = copyAction(&v);
            return;
        }
    prvd_add_action(id, state, errCode, msg, machineId);
}

// The library forgets an action.
void prvd_drop_action(const char* id) {
    auto& as = world().actions;
    for (auto it = as.begin(); it != as.end(); ++it)
        if (strcmp((*it)->actionId, id) == 0) {
            freeActionFields(*it);
            free(*it);
            as.erase(it);
            return;
        }
}

// A machine's state as the library reports it.
void prvd_set_machine_state(const char* machid, int mstate) {
    for (auto* m : world().machines)
        if (m->machid != nullptr && strcmp(m->machid, machid) == 0)
            m->mstate = mstate;
}

// The library no longer has the machine.
void prvd_remove_machine(const char* machid) {
    auto& ms = world().machines;
    for (auto it = ms.begin(); it != ms.end(); ++it)
        if ((*it)->machid != nullptr && strcmp((*it)->machid, machid) == 0) {
            freeMachineFields(*it);
            free(*it);
            ms.erase(it);
            return;
        }
}

// The entry point answers rc without doing anything.
void prvd_force_result(const char* entry, int rc) {
    world().forced[entry] = rc;
}

// Every operation from now on is also appended to the file at path, as
// "entry arguments -> action id": the file outlives the process.
void prvd_call_log(const char* path) {
    world().callLog = s(path);
}

// The next call of the operation entry holds its caller for good, before
// the call is made (after == 0) or right after it (the action exists and is
// in the call log), once it has written "b" or "a" to fd.
void prvd_stop_at(const char* entry, int fd, int after) {
    world().stopEntry = s(entry);
    world().stopFd = fd;
    world().stopAfter = after != 0;
}

const char* prvd_calls() {
    return world().calls.c_str();
}

void prvd_clear_calls() {
    world().calls.clear();
}

// Records handed out and not given back yet.
int prvd_outstanding() {
    return static_cast<int>(world().out.size());
}

// Free calls made, by kind: "machine", "template", "action", "conn".
int prvd_freed(const char* kind) {
    return world().freed[kind];
}

// ---- The library's entry points -----------------------------------------------------

int prv_Logon(const char* connect, prvConnHandle* conn) {
    note("prv_Logon " + s(connect));
    int rc;
    if (forced("prv_Logon", &rc))
        return rc;
    if (connect == nullptr || connect[0] == '\0' ||
        (!world().acceptConnect.empty() && world().acceptConnect != connect)) {
        world().lastError = "logon refused";
        return -1;
    }
    *conn = &world().token;
    return 0;
}

int prv_Logoff(prvConnHandle* conn) {
    note("prv_Logoff");
    *conn = nullptr;
    return 0;
}

int prv_GetHypervisors(prvConnHandle, int32_t* count, prvMachine*** array) {
    return listMachines("prv_GetHypervisors", 1, count, array);
}

int prv_GetPMs(prvConnHandle, int32_t* count, prvMachine*** array) {
    return listMachines("prv_GetPMs", 2, count, array);
}

int prv_GetVMs(prvConnHandle, int32_t* count, prvMachine*** array) {
    return listMachines("prv_GetVMs", 3, count, array);
}

int prv_GetVM(prvConnHandle, const char* name, prvMachine** out) {
    note("prv_GetVM " + s(name));
    for (auto* m : world().machines)
        if (m->mtype == 3 && m->mname != nullptr && strcmp(m->mname, name) == 0) {
            *out = copyMachine(m);
            world().out.insert(*out);
            return 0;
        }
    return -1;
}

int prv_PowerOnVMOnAHost(prvConnHandle, const char* machine, const char* host, int32_t mem,
                         int32_t ncpus, prvAction** out) {
    return operation(
        "prv_PowerOnVMOnAHost",
        s(machine) + " " + s(host) + " " + std::to_string(mem) + " " + std::to_string(ncpus),
        machine, out);
}

int prv_ShutdownVM(prvConnHandle, const char* machine, prvAction** out) {
    return operation("prv_ShutdownVM", s(machine), machine, out);
}

int prv_ForceShutdownVM(prvConnHandle, const char* machine, prvAction** out) {
    return operation("prv_ForceShutdownVM", s(machine), machine, out);
}

int prv_SaveVM(prvConnHandle, const char* machine, prvAction** out) {
    return operation("prv_SaveVM", s(machine), machine, out);
}

int prv_RestoreVMOnAHost(prvConnHandle, const char* machine, const char* host, prvAction** out) {
    return operation("prv_RestoreVMOnAHost", s(machine) + " " + s(host), machine, out);
}

int prv_CheckAction(prvConnHandle, prvAction* action) {
    note("prv_CheckAction " + s(action->actionId));
    int rc;
    if (forced("prv_CheckAction", &rc))
        return rc;
    for (auto* a : world().actions)
        if (action->actionId != nullptr && strcmp(a->actionId, action->actionId) == 0) {
            action->state = a->state;
            action->errCode = a->errCode;
            free(action->errMessage);
            action->errMessage = dup(a->errMessage);
            free(action->machineId);
            action->machineId = dup(a->machineId);
            return 0;
        }
    world().lastError = "no such action";
    return -1;
}

int prv_InstallVM(prvConnHandle, const char* templateId, const char* name, const char* host,
                  int32_t flags, const char* ppsName, const char* ppsArgs, prvAction** out) {
    return operation("prv_InstallVM",
                     s(templateId) + " " + s(name) + " " + s(host) + " " + std::to_string(flags) +
                         " " + s(ppsName) + " " + s(ppsArgs),
                     name, out);
}

int prv_UnInstallVM(prvConnHandle, const char* machine, prvAction** out) {
    return operation("prv_UnInstallVM", s(machine), machine, out);
}

int prv_GetTemplates(prvConnHandle, int32_t* count, prvTemplate*** array) {
    note("prv_GetTemplates");
    int rc;
    if (forced("prv_GetTemplates", &rc))
        return rc;
    auto& ts = world().templates;
    *count = static_cast<int32_t>(ts.size());
    *array = static_cast<prvTemplate**>(calloc(ts.size() + 1, sizeof(prvTemplate*)));
    for (size_t i = 0; i < ts.size(); i++) {
        (*array)[i] = copyTemplate(ts[i]);
        world().out.insert((*array)[i]);
    }
    return 0;
}

int prv_Geterrno() {
    return world().lastError.empty() ? 0 : 1;
}

const char* prv_errmsg() {
    return world().lastError.c_str();
}

void prv_freeupMachine(prvMachine** machine) {
    world().freed["machine"]++;
    world().out.erase(*machine);
    freeMachineFields(*machine);
    free(*machine);
    *machine = nullptr;
}

void prv_freeupAction(prvAction** action) {
    world().freed["action"]++;
    world().out.erase(*action);
    freeActionFields(*action);
    free(*action);
    *action = nullptr;
}

void prv_freeupConnectionInfo(prvConnHandle* conn) {
    world().freed["conn"]++;
    *conn = nullptr;
}

void prv_freeupTemplate(prvTemplate** tmpl) {
    world().freed["template"]++;
    world().out.erase(*tmpl);
    freeTemplateFields(*tmpl);
    free(*tmpl);
    *tmpl = nullptr;
}

int prv_SwitchPM(prvConnHandle, const char* machine, const char* templateId, const char* ppsName,
                 const char* ppsArgs, prvAction** out) {
    return operation("prv_SwitchPM",
                     s(machine) + " " + s(templateId) + " " + s(ppsName) + " " + s(ppsArgs),
                     machine, out);
}

int prv_PowerOnPM(prvConnHandle, const char* machine, prvAction** out) {
    return operation("prv_PowerOnPM", s(machine), machine, out);
}

int prv_MoveVM(prvConnHandle, const char* machine, const char* host, prvAction** out) {
    return operation("prv_MoveVM", s(machine) + " " + s(host), machine, out);
}

int prv_GetActions(prvConnHandle, int32_t* count, prvAction*** array) {
    note("prv_GetActions");
    int rc;
    if (forced("prv_GetActions", &rc))
        return rc;
    auto& as = world().actions;
    *count = static_cast<int32_t>(as.size());
    *array = static_cast<prvAction**>(calloc(as.size() + 1, sizeof(prvAction*)));
    for (size_t i = 0; i < as.size(); i++) {
        (*array)[i] = copyAction(as[i]);
        world().out.insert((*array)[i]);
    }
    return 0;
}

int prv_MigrateVM(prvConnHandle, const char* machine, const char* host, uint32_t mode,
                  int32_t maxExecTime, int32_t maxDownTime, prvAction** out) {
    return operation("prv_MigrateVM",
                     s(machine) + " " + s(host) + " " + std::to_string(mode) + " " +
                         std::to_string(maxExecTime) + " " + std::to_string(maxDownTime),
                     machine, out);
}

int prv_TakeSnapShot4VM(prvConnHandle, const char* machine, const char* file, const char* host,
                        prvAction** out) {
    return operation("prv_TakeSnapShot4VM", s(machine) + " " + s(file) + " " + s(host), machine,
                     out);
}

int prv_RevertSnapShot4VM(prvConnHandle, const char* machine, const char* file, const char* host,
                          prvAction** out) {
    return operation("prv_RevertSnapShot4VM", s(machine) + " " + s(file) + " " + s(host), machine,
                     out);
}

int prv_DeleteSnapShot4VM(prvConnHandle, const char* machine, const char* file, prvAction** out) {
    return operation("prv_DeleteSnapShot4VM", s(machine) + " " + s(file), machine, out);
}
}
