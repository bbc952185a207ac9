// The password file "passwd.nqxuser" and the daemon's table of it.
//
// The file is a plain run of 128-byte records (user name[64], password
// text[64]), no header, in no particular order; a trailing piece shorter
// than a record is not one.  Readers take a field up to its first NUL or
// its end and compare names without regard to case.
//
// Where the file is: NQX_PASSWD_DIR, else ZEB_NQX_CONFDIR, else NQX_CONFDIR
// (nqParams), joined with "/passwd.nqxuser".  The table, the direct reader
// and the password service all use this one order (passwdFilePath).
//
// Writers never edit the file in place: every change writes a new file
// beside it ("%s.tmp"), syncs it and renames it over the old one, keeping
// "%s.bak" while the old one is replaced, so a crash leaves the old or the
// new file whole.  Every writer holds passwdFileLock (one lock of the
// process, shared by the table and the password service, plus flock on the
// file's directory across processes).  The table remembers the edits it has
// not saved yet and, when the file changed since it was loaded, reloads
// and replays them before saving: neither writer loses the other's change.
// A change is seen by the file's modification time in nanoseconds, size
// and inode.
//
// Thread-safety: every call may come from any thread.  The table's calls
// (load, lookups, store, removal, save) take the process's part of
// passwdFileLock each, so that the password worker can store what a check
// proved while the main thread serves lookups.
#pragma once

#include <cstdio>
#include <ctime>
#include <string>

struct passwdEntry {
    char userName[64];  // NUL-terminated, at most 63 characters
    char text[64];      // password text, NUL-padded; 64 characters fill it
};
static_assert(sizeof(passwdEntry) == 128, "a password record is 128 bytes");

// The file's path: "" with nqerrno 25 when no directory is configured.
std::string passwdFilePath();

// Holds the password file against every other writer, in this process and
// in others, for as long as it lives.  Recursive within a thread.  Taken
// before the table's own lock: readers of the table never wait for it.
class passwdFileLock {
  public:
    passwdFileLock();
    ~passwdFileLock();
    passwdFileLock(const passwdFileLock&) = delete;
    passwdFileLock& operator=(const passwdFileLock&) = delete;
};

// Replaces the file at path by content through "%s.tmp", fsync and
// saferename.  The caller holds passwdFileLock.  0, or the library error:
// 80 (cannot create, write or rename), 149 (no space left), 98 (memory).
int replacePasswdFile(const std::string& path, const std::string& content);

/* The table. */
extern time_t passwdLoadTime;  // wall-clock seconds of the last load, 0 before any

// Builds the path on first use, empties the table and reads the file again
// (then replays the edits not saved yet).  A missing file is an empty
// table.  0, or -1 with nqerrno 25, 80 or 98.
int loadPassword();
// 1 when no reload is needed (no path yet, the file cannot be examined, or
// it is the file last loaded or saved); 0 when it changed since.
int passwdFileUnchanged();
// A new 65-byte buffer (caller frees): the 64-byte text field and a NUL;
// or null with nqerrno 80, 98 or 119.  Reads the file again first when it
// changed since the table last saw it.
char* getPassFromTab(const char* name);
// Stores the 64-byte block text for the name (lower-cased, at most 63
// characters).  0, or -1 with nqerrno 80 or 98.
int setPassToTab(const char* name, const char* text);
// 0, or -1 with nqerrno 80 or 119.
int removePassFromTab(const char* name);
// Writes the table to the file.  0, or the library error (also in
// nqerrno): 25, 80, 98 or 149.
int savePassword();
// The library error of this thread's last failed call above (and of
// passwdFilePath and replacePasswdFile), 0 before any.  nqerrno is the
// process's: a thread other than the main one reads its own failure here,
// since the main thread may set nqerrno between that failure and the read.
int passwdTabError();
// A new stream for binary writing on a newly created file (never one that
// exists, never through a symbolic link) that only the daemon's own
// account may read and write; null on failure.
FILE* secureFile(const char* path);
// Replaces to by from in one rename, so that there is no moment without a
// whole file; a "%s.bak" some earlier save left behind is removed after.
// 0, or 80 (a failed rename).
int saferename(const char* from, const char* to);
// The lookup the user-token code installs (setStoredPasswordLookup): the
// user's stored text from the file, deciphered, into *password.  0, or 92
// (nothing stored, or a text that cannot be deciphered).
int storedPasswordOf(const char* user, std::string* password);
// Tests only: forget the table, its path and its unsaved edits.
void resetPasswordTable_();

// 1 when the record a name is kept under (its lower-cased form) can be no
// other account's: the name is lower-case, or no account has the
// lower-cased name, or that is the same account.  Records are found by
// name without regard to case, so "QeUser" may neither read nor replace
// the record of another account "qeuser".
int recordNameIsOwn_(const char* name);

/* The direct reader (any thread). */
// A new 65-byte buffer: the first record of that name (any case) gives its
// text field; all zeros when there is none.  Null when the file cannot be
// opened or read, or memory runs out.
char* getNQXUserPass_(const char* name);
