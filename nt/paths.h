// Paths: executables of processes, program files, the PATH variable and
// the network file systems that stand for mapped drives ("a drive" is a
// mount point of /proc/self/mounts; nfs, nfs4, cifs, smb3 and fuse.sshfs
// are network file systems).
#pragma once

#include <sys/types.h>

// The full path (getBinaryPath*) or file name (getExeBaseName*) of a
// process's executable into buf (1024 bytes).  1, or 0 when it cannot be
// read (getBinaryPathByPid logs why).  A handle is the process's pidfd.
int getBinaryPathByPid(pid_t pid, char* buf);
int getBinaryPathByProcHandle(int pidfd, char* buf);
int getExeBaseNameByPid(pid_t pid, char* buf);

// The element of the ':' list equal to the directory (its first len
// characters; one trailing '/' of an element does not count), or null.
const char* DoesPathComponentExist(const char* dir, int len, const char* list);
// Puts the directory first in PATH, removing a later element equal to it.
// 1 when PATH changed; 0 when the directory is already first or PATH cannot
// be set; -1 for a null directory or no memory.
int PrependPathIfNotAlreadyExists(const char* dir);
// The program file of a path given without extension: the bare name first,
// then the name with ".sh".  0 with the first one that exists in the
// buffer (which has room for 4 more characters); -1 with the buffer as
// given when none exists.
int getExeFileName(char* path);

// The network name of a path on a network file system: the mount's source
// with the rest of the path ("server:/export/dir"); any other path stays.
// Rewrites buf (size bytes) in place; returns buf.
char* netPathName(char* buf, int size);
// Mapping a share to a drive has no counterpart: 1 for a null path or one
// that is not a share ("//server/share..."), 50 (refused, logged) for a
// share.
int getNetUseConnection(char* path);
// 1 for null; 50 (refused, logged) for the mount point of a network file
// system; 0 for any other path (nothing to cancel).
int cancelNetUseConnection(const char* path);

// Tests only: read mounts from this file instead of /proc/self/mounts
// (null goes back).
void setMountsFile_(const char* path);
