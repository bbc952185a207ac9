// Security of files: their owners and modes as the system's access checks
// see them, and the key-store and event-source calls of the layer.
//
// A file's "access list" is its three mode classes: the owner, the group
// and "Everyone" (others), each with the rights its mode bits give.
#pragma once

#include <sys/types.h>

// Rights of an entry, with the system's bit values.
constexpr unsigned NT_RIGHT_READ = 0x1, NT_RIGHT_WRITE = 0x2, NT_RIGHT_EXECUTE = 0x20;
enum { NT_ACCESS_ALLOWED = 0 };

struct aceInfo {
    char name[512];  // account or group, "Everyone", or "UNKNOWN!"
    unsigned char type;
    unsigned mask;
};

struct objectSecurityInfo {
    char owner[512];
    char group[512];
    short aceCount;
    aceInfo* aces;
};

// The owner, group and access list of a file (object type 1; the system
// name is not used).  A heap record, or null (logged) for another type or a
// file that cannot be examined.
objectSecurityInfo* getNQSecurityDescriptor(const char* systemName, const char* path, int type);
void freeNQSecurityDescriptor(objectSecurityInfo* info);

// 1 when the open file is owned by uid and neither its group nor others
// may write it, else 0 (why is logged under the caller's name).
int fileOwnedSafely(int fd, uid_t uid, const char* caller, const char* path);
// Opens a shared object the daemon is to load, once: the file it opened
// must be a regular file owned by root and writable by neither group nor
// others, and every directory above it owned by root and writable by no
// one else (or sticky), so that no one else can change or replace it.
// The open descriptor, or -1 with why logged under the caller's name.
int openOwnedLibrary(const char* path, const char* caller);
// openOwnedLibrary, then the library loaded from that descriptor
// (/proc/self/fd/N, RTLD_NOW | RTLD_LOCAL).  The handle, or null: errno
// EPERM when the file was refused (logged), ENOEXEC when the loader
// refused it (dlerror() tells why; the caller logs it).
void* loadOwnedLibrary(const char* path, const char* caller);

// Sets (set != 0) or deletes a value of the key store.  Types REG_SZ
// (data: the text, size with its NUL), REG_DWORD (4 bytes), REG_MULTI_SZ
// (texts each ended by NUL, and a final NUL).  0, or the system's error
// number (2 no such value, 87 bad arguments, 1 the store could not be
// written).
int nqxSetKeyValue(int hive, const char* subKey, const char* valueName, int set, int type,
                   const void* data, unsigned size);
// 1 when the installation's NQX_USE_LOCAL_NT value begins with y or Y.
int getUseLocalNt();
// Event sources need no registration with syslog: 1, and a LOG_DEBUG line
// the first time.
int setupEventSource(int hive, const char* suffix, int create, const char* messageFile);
