#include "nt/eventpost.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "nt/proc.h"
#include "nt/security.h"
#include "nt/testhooks.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"

extern char** environ;

const eventTypeDef roqEventTypes[2] = {
    {const_cast<char*>("zeb_roq"), ROQ_EVENT_KAXD_DOWN, const_cast<char*>("EVENT_SYS_KAXD_DOWN"),
     EV_LEVEL_ERROR, 1, const_cast<char*>("When the kaxd goes down."), 2},
    {const_cast<char*>("zeb_roq"), ROQ_EVENT_DRU_DOWN, const_cast<char*>("EVENT_SYS_DRU_DOWN"),
     EV_LEVEL_ERROR, 1, const_cast<char*>("When the dru goes down."), 2},
};

namespace {

constexpr int kClusterCut = 40;
constexpr int kMaxPluginArgs = 32;
constexpr int kGrowRows = 10;

// The program path: NQX_EVENT_PROGRAM as it is when absolute, else in the
// server directory; by default "genevent" there, else "genevent.sh".
std::string eventProgram() {
    const char* dir = nqParamValue(NQP_NQX_SERVERDIR);
    std::string sdir = dir != nullptr ? dir : "";
    const char* prog = nqParamValue(NQP_NQX_EVENT_PROGRAM);
    if (prog != nullptr && prog[0] != '\0') {
        if (prog[0] == '/')
            return prog;
        return sdir + "/" + prog;
    }
    std::string path = sdir + "/genevent";
    struct stat st;
    if (stat(path.c_str(), &st) != 0 && stat((path + ".sh").c_str(), &st) == 0)
        path += ".sh";
    return path;
}

void sleepMs(int ms) {
    struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
    }
}

// The host's state.
std::string hostSource;
std::vector<eventTypeDef> types;
int threshold = EV_LEVEL_WARNING;
eventPlugin* plugins = nullptr;
int pluginCount = 0;
int pluginCap = 0;

eventTypeDef* findRow(const char* source, int id) {
    if (source == nullptr)
        return nullptr;
    for (auto& t : types)
        if (t.id == id && strcmp(t.sourceName, source) == 0)
            return &t;
    return nullptr;
}

const char* const levelNames[] = {"NULL", "Critical", "Error", "Warning", "Information"};

int svcTypeNameOf(const char* source, int id, const char** name) {
    if (name == nullptr)
        return EV_NULL_ARG;
    eventTypeDef* row = findRow(source, id);
    if (row == nullptr)
        return EV_UNKNOWN_TYPE;
    *name = row->typeName;
    return EV_OK;
}

int svcTypeOfName(const char* typeName, const char** source, int* id) {
    if (source == nullptr || id == nullptr)
        return EV_NULL_ARG;
    int i = findEventTypeByName(typeName);
    if (i < 0)
        return EV_UNKNOWN_NAME;
    *source = types[static_cast<size_t>(i)].sourceName;
    *id = types[static_cast<size_t>(i)].id;
    return EV_OK;
}

int svcLevelName(int level, const char** name) {
    if (name == nullptr)
        return EV_NULL_ARG;
    if (level < 0 || level > EV_LEVEL_INFORMATION)
        return EV_BAD_LEVEL;
    *name = levelNames[level];
    return EV_OK;
}

int svcLevelCode(const char* name, int* level) {
    if (level == nullptr)
        return EV_NULL_ARG;
    if (name == nullptr)
        return EV_UNKNOWN_NAME;
    for (int i = 0; i <= EV_LEVEL_INFORMATION; i++) {
        if (strcmp(levelNames[i], name) == 0) {
            *level = i;
            return EV_OK;
        }
    }
    return EV_UNKNOWN_NAME;
}

char* svcStrDup(const char* text) {
    return text != nullptr ? strdup(text) : nullptr;
}

eventHostServices services = {svcTypeNameOf, svcTypeOfName, svcLevelName, svcLevelCode, svcStrDup};

void freeRows() {
    for (auto& t : types)
        freeEventType(&t);
    types.clear();
}

}  // namespace

int nq_postevent(int eventNo, const char* cluster, char** args, int nargs) {
    static const char* fn = "nq_postevent()";
    nqerrno = 0;
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: posting event number %d", fn, eventNo);
    const char* receiver = nqParamValue(NQP_NQX_EVENT_RECEIVER);
    if (receiver == nullptr)
        return 0;
    if (nargs != 0 && args == nullptr) {
        nq_logmsg(LOG_ERR, "%s: event_arguments list is NULL when num_args is non-zero", fn);
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    if (nargs < 0) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    // An argument vector, not a command line: no argument can change what
    // the program gets by holding blanks or quotes.
    std::string path = eventProgram();
    std::string clus =
        cluster != nullptr ? std::string(cluster).substr(0, kClusterCut) : "nocluster";
    std::string number = std::to_string(eventNo);
    std::vector<char*> argv = {const_cast<char*>(path.c_str()), const_cast<char*>(receiver),
                               const_cast<char*>(clus.c_str()), const_cast<char*>(number.c_str())};
    for (int i = 0; i < nargs; i++)
        argv.push_back(args[i] != nullptr ? args[i] : const_cast<char*>(""));
    argv.push_back(nullptr);
    childProc child{};
    int cc = procStart_(argv.data(), environ, PROC_UNMANAGED | PROC_NO_INHERIT, nullptr, &child);
    if (cc != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fn, "CreateProcess");
        nqerrno = cc == NQE_NO_MEM ? NQE_NO_MEM : NQE_FORK;
        return -1;
    }
    return 0;
}

int nq_postmultievent(int eventNo, const char* cluster, char** args, int perEvent, int total) {
    static const char* fn = "nq_postmultievent()";
    nqerrno = 0;
    if (nqParamValue(NQP_NQX_EVENT_RECEIVER) == nullptr)
        return 0;
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s: posting event number %d %d times", fn, eventNo,
                  perEvent != 0 ? total / perEvent : 1);
    if (total == 0 || perEvent == 0 || args == nullptr)
        return nq_postevent(eventNo, cluster, nullptr, 0);
    if (total < 0 || perEvent < 0 || total % perEvent != 0) {
        nq_logmsg(LOG_ERR,
                  "%s: size of event_arguments (%d) is not a multiple of the number of arguments "
                  "per event (%d) for event %d",
                  fn, total, perEvent, eventNo);
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    for (int i = 0; i < total; i += perEvent) {
        nq_postevent(eventNo, cluster, args + i, perEvent);
        sleepMs(500);
    }
    return 0;
}

int copyEventType(eventTypeDef* to, const eventTypeDef* from) {
    if (to == nullptr || from == nullptr || from->sourceName == nullptr ||
        from->typeName == nullptr)
        return EV_NULL_ARG;
    *to = *from;
    to->sourceName = strdup(from->sourceName);
    to->typeName = strdup(from->typeName);
    to->description = from->description != nullptr ? strdup(from->description) : nullptr;
    if (to->sourceName == nullptr || to->typeName == nullptr ||
        (from->description != nullptr && to->description == nullptr)) {
        freeEventType(to);
        return EV_NO_MEM;
    }
    return EV_OK;
}

void freeEventType(eventTypeDef* row) {
    if (row == nullptr)
        return;
    free(row->sourceName);
    free(row->typeName);
    free(row->description);
    row->sourceName = row->typeName = row->description = nullptr;
}

int initEventTypes(const char* source, int count, const eventTypeDef* rows, int level) {
    hostSource = source != nullptr ? source : "";
    // A new list; plug-ins of an earlier one stay loaded.
    plugins = nullptr;
    pluginCount = pluginCap = 0;
    threshold = level != 0 ? level : EV_LEVEL_WARNING;
    freeRows();
    if (count > 0 && rows == nullptr)
        return EV_NULL_ARG;
    for (int i = 0; i < count; i++) {
        eventTypeDef row{};
        int rc = copyEventType(&row, &rows[i]);
        if (rc != EV_OK) {
            freeRows();
            return rc;
        }
        types.push_back(row);
    }
    return EV_OK;
}

void releaseEventPlugin(eventPlugin* p) {
    if (p == nullptr)
        return;
    if (p->finalizer != nullptr)
        p->finalizer();
    p->callback = nullptr;
    free(p->name);
    p->name = nullptr;
}

int loadEventPlugin(const char* path, const char* args) {
    static const char* fn = "loadEventPlugin";
    if (path == nullptr)
        return EV_NULL_ARG;
    std::string lib = std::string(path) + ".so";
    void* module = loadOwnedLibrary(lib.c_str(), fn);
    if (module == nullptr && errno == EPERM)
        return EV_LOAD_FAILED;
    if (module == nullptr) {
        nq_logmsg(LOG_ERR, "%s: dlopen(%s) failed: %s", fn, lib.c_str(), dlerror());
        return EV_LOAD_FAILED;
    }
    auto init = reinterpret_cast<eventPluginInit>(dlsym(module, "event_plugin_initialize"));
    if (init == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s lacks event_plugin_initialize", fn, lib.c_str());
        dlclose(module);
        return EV_NO_INIT;
    }
    eventPluginOps ops{nullptr, nullptr, nullptr};
    if (init(&services, args, &ops) != 0) {
        dlclose(module);
        return EV_INIT_FAILED;
    }
    if (ops.name == nullptr) {
        if (ops.finalizer != nullptr)
            ops.finalizer();
        dlclose(module);
        return EV_NO_NAME;
    }
    eventPlugin row{nullptr, module, ops.name, ops.callback, ops.finalizer};
    auto fail = [&](int rc) {
        releaseEventPlugin(&row);
        dlclose(module);
        return rc;
    };
    if (ops.callback == nullptr)
        return fail(EV_INIT_FAILED);
    for (int i = 0; i < pluginCount; i++)
        if (strcmp(plugins[i].name, ops.name) == 0)
            return fail(EV_DUPLICATE);
    if (pluginCount == pluginCap) {
        auto* grown = static_cast<eventPlugin*>(
            realloc(plugins, sizeof(eventPlugin) * static_cast<size_t>(pluginCap + kGrowRows)));
        if (grown == nullptr)
            return fail(EV_NO_MEM);
        plugins = grown;
        pluginCap += kGrowRows;
    }
    row.path = strdup(lib.c_str());
    if (row.path == nullptr)
        return fail(EV_NO_MEM);
    plugins[pluginCount++] = row;
    return EV_OK;
}

int raisePluginEvent(const char* source, int id, int argc, ...) {
    eventTypeDef* row = findRow(source, id);
    if (row == nullptr)
        return EV_UNKNOWN_TYPE;
    if (!row->enabled || row->level > threshold)
        return EV_OK;
    char* argv[kMaxPluginArgs + 1] = {};
    int n = 0;
    va_list ap;
    va_start(ap, argc);
    for (int i = 0; i < argc; i++) {
        char* a = va_arg(ap, char*);
        if (n < kMaxPluginArgs)
            argv[n++] = a;
    }
    va_end(ap);
    for (int i = 0; i < pluginCount; i++)
        if (plugins[i].callback != nullptr)
            plugins[i].callback(row->sourceName, row->id, row->typeName, row->level, n, argv);
    return EV_OK;
}

int unloadEventPlugins() {
    for (int i = 0; i < pluginCount; i++) {
        releaseEventPlugin(&plugins[i]);
        dlclose(plugins[i].module);
        free(plugins[i].path);
    }
    free(plugins);
    plugins = nullptr;
    pluginCount = pluginCap = 0;
    freeRows();
    return EV_OK;
}

int findEventType(const char* source, int id) {
    eventTypeDef* row = findRow(source, id);
    return row != nullptr ? static_cast<int>(row - types.data()) : -1;
}

int findEventTypeByName(const char* typeName) {
    if (typeName == nullptr)
        return -1;
    for (size_t i = 0; i < types.size(); i++)
        if (strcmp(types[i].typeName, typeName) == 0)
            return static_cast<int>(i);
    return -1;
}

int getEventLevel(const char* source, int id, int* level) {
    if (level == nullptr)
        return EV_NULL_ARG;
    eventTypeDef* row = findRow(source, id);
    if (row == nullptr)
        return EV_UNKNOWN_TYPE;
    *level = row->level;
    return EV_OK;
}

int setEventEnabled(const char* source, int id, int enabled) {
    eventTypeDef* row = findRow(source, id);
    if (row == nullptr)
        return EV_UNKNOWN_TYPE;
    row->enabled = enabled;
    return EV_OK;
}

int getEventDescription(const char* source, int id, const char** text) {
    if (text == nullptr)
        return EV_NULL_ARG;
    eventTypeDef* row = findRow(source, id);
    if (row == nullptr)
        return EV_UNKNOWN_TYPE;
    *text = row->description;
    return EV_OK;
}

int getEventThreshold() {
    return threshold;
}
void setEventThreshold(int level) {
    threshold = level;
}
eventHostServices* eventHostServices_() {
    return &services;
}
int eventPluginCount_() {
    return pluginCount;
}
