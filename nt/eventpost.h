// System events for the outside world: the event program (posting) and
// the event plug-ins (loaded libraries called for every raised event).
//
// Thread-safety: the type table, the threshold and the plug-in list are
// process-wide and unlocked; plug-ins are loaded at start-up and events
// raised from the main thread.
#pragma once

// Event levels.
enum {
    EV_LEVEL_NULL = 0,
    EV_LEVEL_CRITICAL = 1,
    EV_LEVEL_ERROR = 2,
    EV_LEVEL_WARNING = 3,
    EV_LEVEL_INFORMATION = 4
};

// Result codes of the plug-in host.
enum {
    EV_OK = 0,
    EV_NO_MEM = 1,
    EV_NULL_ARG = 2,
    EV_UNKNOWN_TYPE = 3,
    EV_BAD_LEVEL = 4,
    EV_UNKNOWN_NAME = 5,
    EV_LOAD_FAILED = 6,
    EV_NO_INIT = 7,
    EV_NO_NAME = 8,
    EV_INIT_FAILED = 9,
    EV_DUPLICATE = 11,
};

// One row of the event-type table.
struct eventTypeDef {
    char* sourceName;  // required
    int id;
    char* typeName;  // required
    int level;
    int enabled;
    char* description;  // may be null
    int reserved;
};

typedef void (*eventCallback)(const char* source, int id, const char* typeName, int level, int argc,
                              char** argv);
typedef void (*eventFinalizer)();

// The host services handed to every plug-in, in this slot order.
struct eventHostServices {
    int (*typeNameOf)(const char* source, int id, const char** typeName);
    int (*typeOfName)(const char* typeName, const char** source, int* id);
    int (*levelName)(int level, const char** name);
    int (*levelCode)(const char* name, int* level);
    char* (*strDup)(const char* text);
};

// What a plug-in fills in at initialisation.
struct eventPluginOps {
    char* name;  // allocated with the host's strDup
    eventCallback callback;
    eventFinalizer finalizer;
};

typedef int (*eventPluginInit)(eventHostServices* host, const char* args, eventPluginOps* ops);

// One loaded plug-in.
struct eventPlugin {
    char* path;  // the library path as loaded ("%s.so")
    void* module;
    char* name;
    eventCallback callback;
    eventFinalizer finalizer;
};

// The daemon's own event types.
extern const eventTypeDef roqEventTypes[2];
enum { ROQ_EVENT_KAXD_DOWN = 1, ROQ_EVENT_DRU_DOWN = 2 };

// Hands the event to the event program with the receiver, the cluster and
// the number before the arguments.  0 when started or when no receiver is
// configured; -1 with nqerrno 3, 23 or 75.
int nq_postevent(int eventNo, const char* cluster, char** args, int nargs);
// One event per group of perEvent arguments, half a second apart.  0, or
// -1 with nqerrno 3.
int nq_postmultievent(int eventNo, const char* cluster, char** args, int perEvent, int total);

// Copies the rows and starts an empty plug-in list; threshold 0 means 3.
int initEventTypes(const char* source, int count, const eventTypeDef* rows, int threshold);
// Loads "<path>.so" and initialises it with args.
int loadEventPlugin(const char* path, const char* args);
// Calls every plug-in for the event: argc then that many char* arguments.
int raisePluginEvent(const char* source, int id, int argc, ...);
int unloadEventPlugins();
void releaseEventPlugin(eventPlugin* plugin);

// Type-table accessors: 0, 2 (null out pointer) or 3 (unknown type).
int getEventLevel(const char* source, int id, int* level);
int setEventEnabled(const char* source, int id, int enabled);
int getEventDescription(const char* source, int id, const char** text);
// Row index, or -1.
int findEventType(const char* source, int id);
int findEventTypeByName(const char* typeName);
int getEventThreshold();
void setEventThreshold(int level);
// Deep copy of one row: 0, 1 or 2.
int copyEventType(eventTypeDef* to, const eventTypeDef* from);
void freeEventType(eventTypeDef* row);
// The services table the plug-ins get.
eventHostServices* eventHostServices_();
