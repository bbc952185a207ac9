// The key store that takes the place of the registry.
//
// One text file (ROQ_REGISTRY_FILE, else /etc/roq/registry) holds sections
// named by hive and key path, "[HKEY_LOCAL_MACHINE\SOFTWARE\...]", each with
// "name=type:value" lines (REG_SZ, REG_DWORD, REG_MULTI_SZ).  Section and
// value names match without regard to case, as registry names do.  Both
// views of a key (the native one and the 32-bit one) are the same section.
// A missing file is an empty store.  Every write rewrites the file through a
// temporary file in the same directory, fsync and rename, so a reader sees
// either the old or the new file whole.
//
// Thread-safety: the calls may run on any thread; writes within one process
// are serialised, writers in several processes are not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// Hives.
enum { PF_HKEY_LOCAL_MACHINE = 1, PF_HKEY_CURRENT_USER = 2 };
// Ways of opening a key; both reach the same section.
enum { PF_KEY_QUERY = 1, PF_KEY_READ_32 = 2 };
// Value types, with the registry's numbers.
enum { PF_REG_SZ = 1, PF_REG_DWORD = 4, PF_REG_MULTI_SZ = 7 };

// An open key: the section it names.
struct pfRegKey {
    std::string section;  // "HKEY_...\\path"
};

// One value.  REG_SZ: the text; REG_DWORD: the number in decimal text;
// REG_MULTI_SZ: the items, each followed by a '\0'.
struct pfRegValue {
    std::string name;
    int type = PF_REG_SZ;
    std::string data;
};

// The path of the store: the test override, else ROQ_REGISTRY_FILE, else
// "/etc/roq/registry".
std::string pfRegistryPath();
// Tests only: use another file (null goes back to the environment/default).
void pfRegistrySetPath(const char* path);

// Opens a key that exists.  0, or -1 with errno (ENOENT: no such key,
// EINVAL: bad hive or path, or an unreadable store's errno).
int pfRegOpenKey(int hive, const char* keyPath, int access, pfRegKey* key);
// Nothing to release; kept so that callers read like registry code.
void pfRegCloseKey(pfRegKey* key);

// Queries a value into the buffer as the registry returns it: REG_SZ and
// REG_MULTI_SZ as their bytes with the terminating '\0' (two for
// REG_MULTI_SZ), REG_DWORD as 4 bytes in host order.  *size is the buffer's
// size on entry and the value's size on return.  0, or -1 with errno
// (ENOENT: no such value; ERANGE: the buffer is too small, *size tells the
// size needed).
int pfRegQueryValue(const pfRegKey* key, const char* name, int* type, void* buf, size_t* size);

// All values of the key, in file order.  0, or -1 with errno.
int pfRegEnumValues(const pfRegKey* key, std::vector<pfRegValue>* values);

// Creates or replaces a value (creating the key when needed).  REG_SZ
// text may not hold a line feed; REG_DWORD data is a decimal or 0x number.
// 0, or -1 with errno (EINVAL for a bad name, type or value).
int pfRegSetValue(int hive, const char* keyPath, const char* name, int type,
                  const std::string& data);
// Removes a value.  0, or -1 with errno (ENOENT when it is not there).
int pfRegDeleteValue(int hive, const char* keyPath, const char* name);
