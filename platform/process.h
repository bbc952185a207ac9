// Starting, watching and collecting child processes.
//
// A start is fork and execve with everything the child needs prepared in
// the parent (the program's path, the groups of a user), so that the child
// does only async-signal-safe calls between the two.  A failure in the
// child before execve reaches the parent as an errno over a close-on-exec
// pipe, so a start either runs the program or reports why it did not.
//
// Children are collected by process id only (wait4 of one pid), never by a
// wait for any child, so that each part of the process collects only what
// it started.  A detached start forks twice: the program is not our child
// and leaves no zombie behind.
#pragma once

#include <sys/resource.h>
#include <sys/types.h>

#include <string>
#include <vector>

// Priority of the started program.
enum pfNiceMode {
    PF_NICE_KEEP = 0,    // the caller's nice value
    PF_NICE_NORMAL = 1,  // nice 0
    PF_NICE_IDLE = 2,    // nice 19
};

struct pfSpawnSpec {
    char* const* argv = nullptr;   // required, argv[0] the program
    char* const* envp = nullptr;   // null: the caller's environment
    int stdFds[3] = {-1, -1, -1};  // descriptors for 0, 1, 2; -1 keeps the caller's
    bool newGroup = false;         // setpgid(0, 0)
    bool newSession = false;       // setsid()
    bool closeOthers = false;      // every descriptor above 2 closed
    int niceMode = PF_NICE_KEEP;
    const char* workDir = nullptr;  // null: the caller's
    bool asUser = false;            // switch to uid, gid and groups below; the child
                                    // gets only 0-2 and the user's HOME, USER, LOGNAME,
                                    // SHELL and a default PATH
    uid_t uid = 0;
    gid_t gid = 0;
    std::vector<gid_t> groups;
    bool detached = false;  // forked twice: not a child of the caller
};

// Starts the program.  0 with *pid set, or an errno: ENOENT or EACCES when
// the program cannot be found or run, EINVAL for a start without argv[0],
// or what the failing step of the child reported.  Before execve the child
// has an empty signal mask and every signal's default action.  A child that is
// not detached is killed (SIGKILL) when the thread that started it ends,
// the whole process included: start programs that should outlive a
// short-lived thread from a thread that lives as long as they do.
int pfSpawn(const pfSpawnSpec& how, pid_t* pid);

// Starts program (argv and envp as execve takes them) without copying this
// process's image (posix_spawn: the child shares the parent's memory until
// its exec): standard input from /dev/null, output and errors into a pipe
// whose reading end goes to *out (close-on-exec, non-blocking), every other
// descriptor closed, an empty signal mask and every signal's default
// action, and workDir (null: the caller's) its working directory.  0 with
// *pid and *out set, or an errno (of the start, the change of directory or
// the exec).
int pfSpawnWithOutput(const char* program, char* const* argv, char* const* envp,
                      const char* workDir, pid_t* pid, int* out);

// The program's path as execve needs it: argv[0] when it holds a '/',
// else the first executable regular file of that name along PATH (of the
// caller's environment; "/usr/bin:/bin" when unset).  Empty when none.
std::string pfFindProgram(const char* name);

// A descriptor that becomes readable when the process ends (close-on-exec).
// -1 with errno set.
int pfPidfdOpen(pid_t pid);
// The process id a pidfd refers to; -1 when the descriptor is not one.
pid_t pfPidfdPid(int pidfd);

// Collects the child.  1 when collected (*status a native wait status,
// *usage its resource usage when given), 0 when it still runs (only with
// noHang), -1 with errno (ECHILD: not a child of this process, or already
// collected).
int pfWaitChild(pid_t pid, int* status, struct rusage* usage, bool noHang);

// Waits until one of the descriptors is readable (or hung up), or the
// time-out (milliseconds, negative: none) passes.  The lowest index that is
// ready; -2 on time-out; -1 with errno on failure (EBADF for a descriptor
// that is not open).  Any number of descriptors.
int pfPollAny(const int* fds, size_t count, int timeoutMs);
