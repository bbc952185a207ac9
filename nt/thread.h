// Threads, priorities, handles and small process helpers.
//
// Priorities: a thread priority p of the system's scale (-15 idle to 15
// time-critical, 0 normal) is the thread's nice value -5p, held within -20
// to 19; a priority class is the process's nice value (see below).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <cstdio>

// Thread routines take and return a 64-bit value.
typedef intptr_t (*ntThreadRoutine)(intptr_t arg);
// A joinable thread; -1 for none.
typedef intptr_t ntThreadHandle;

struct threadAttr {
    int priority;   // on the scale above
    int stackSize;  // bytes; 0: the default
};
struct threadRef {
    ntThreadHandle handle;
    uint32_t id;  // the kernel's thread id; 0 for a start with attributes
};

// Starts routine(arg) in a thread with the stack size (0: the default).
// The handle (to be waited for with waitThread_), or -1.
ntThreadHandle beginThread_(ntThreadRoutine routine, unsigned stackSize, intptr_t arg);
// Starts routine(arg) in a thread with the stack size; the routine's result
// is dropped (the thread ends with 0).  Security and creation flags have no
// meaning here.  The handle with *threadId (when given) the thread's kernel
// id; -1 without memory, 0 when the start failed (or without a routine).
ntThreadHandle beginThreadEx_(void* security, unsigned stackSize, unsigned (*routine)(void*),
                              void* arg, unsigned creationFlags, unsigned* threadId);
// Starts routine(arg); with attributes, at that priority and stack size,
// the priority being set before the routine runs.  0, or -1 with nqerrno
// 3 (no routine or no out) or 85 (the start or the priority failed).
int startThreadPrio_(ntThreadRoutine routine, intptr_t arg, void* ignored, const threadAttr* attr,
                     threadRef* out);
// Waits for the thread and stores its routine's result.  The handle, or -1
// with nqerrno 3 (no handle) or 86.
ntThreadHandle waitThread_(ntThreadHandle handle, intptr_t* exitCode);

// Priority classes and the nice value each stands for.
enum {
    NT_IDLE_PRIORITY_CLASS = 0x40,            // 19
    NT_BELOW_NORMAL_PRIORITY_CLASS = 0x4000,  // 10
    NT_NORMAL_PRIORITY_CLASS = 0x20,          // 0
    NT_ABOVE_NORMAL_PRIORITY_CLASS = 0x8000,  // -5
    NT_HIGH_PRIORITY_CLASS = 0x80,            // -10
    NT_REALTIME_PRIORITY_CLASS = 0x100,       // -20
};
// The class of a process (the nearest class to its nice value), or sets
// it.  0, or 86 (no such process, or not permitted).
int getPriorityByPid_(pid_t pid, int* priorityClass);
int setPriorityByPid_(pid_t pid, int priorityClass);

// The same for the process behind a process handle (a pidfd).  0 or 86.
int getPriorityClass_(int hProcess, int* priorityClass);
int setPriorityClass_(int hProcess, int priorityClass);
// The priority of a thread started here (or of the calling thread), on the
// scale above: reads its nice value (19 reads as idle, -15; -20 as
// time-critical, 15), or sets it.  0, or 86 (a handle of a thread that was
// not started here or has been waited for, or the call failed).
int getThreadPriority_(ntThreadHandle handle, int* priority);
int setThreadPriority_(ntThreadHandle handle, int priority);

// "CommandLine: <path>" with the program the process runs (/proc/<pid>/exe,
// at most NT_MODULE_PATH_MAX characters) into buf (size bytes, cut to
// fit).  0, or -1 with buf untouched when it cannot be read or is longer.
enum { NT_MODULE_PATH_MAX = 260 };
int procModulePath_(pid_t pid, char* buf, size_t size);
// The first process of the job (process group) this process runs in: the
// topmost of its ancestors, itself included, that are in its group.
pid_t getRootPid_();

// The two texts another program shares in the POSIX shared-memory object
// NT_SHARED_STRINGS_NAME: the text at its start and the text after that
// text's NUL, within its first 4096 bytes.  Read on the first successful
// call and kept for the process (the pointers stay valid).  0, or -1 when
// the object cannot be opened or mapped.
#define NT_SHARED_STRINGS_NAME "/NQXSHAREDSTRING"
enum { NT_SHARED_STRINGS_SIZE = 4096 };
int readSharedStrings_(const char** first, const char** second);
// Tests only: forget the texts read.
void resetSharedStrings_();

// Replaces *handle by a duplicate that programs the system starts inherit
// (dupInherit_) or do not (dupNoInherit_), closing the old one.  0, or -1
// with nqerrno 86.
int dupInherit_(int* handle);
int dupNoInherit_(int* handle);
int dupSocketInherit_(int* socket);
// Privileges this platform does not need: 0.
int procEnablePriv_();

// Starts the command line (split as buildArgv does) with its standard
// output and error on a pipe; a stream that reads them, or null with
// nqerrno 86 (no pipe) or 75 (the start failed).  One command at a time.
FILE* popenNt_(const char* command);
// Closes the stream and collects the command: its exit code, or -1 when
// it was killed or cannot be collected.
int pcloseNt_(FILE* stream);
// Kills the process (SIGKILL).
void killSimpleProcess_(pid_t pid);
// 0 while the process runs, -1 once it has ended (also as a zombie) or
// when there is no such process.
int isProcessAlive_(pid_t pid);

// Logs "NAME() failed with error N: text" for errno (trace class).
void formatLastError_(const char* name);
// The home directory (HOME) in a static buffer; null when unset.
const char* getHomePath_();
// The item of a ';' list that starts at text: *start, and *length up to
// the next ';' or the end, less one when the last of them is a '\'.  The
// text after the ';', or null when the text ended.
const char* nextListItem_(const char* text, const char** start, int* length);

// Dynamic libraries: dlopen, dlclose, dlsym.  Null (or nothing) on failure.
void* loadLib_(const char* path);
void freeLib_(void* module);
void* getLibProc_(void* module, const char* symbol);
