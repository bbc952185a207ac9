// Password validation through PAM, the key-store value reader, and the
// local-account management calls that have no counterpart here.
#pragma once

// Results of isPasswdValid besides 0 (the system's logon error numbers).
enum {
    NT_LOGON_BAD_ARGS = 87,          // no password, or the user cannot be mapped
    NT_LOGON_FAILURE = 1326,         // wrong password, unknown account, PAM failure
    NT_ACCOUNT_DISABLED = 1331,      // PAM refused the account
    NT_ACCOUNT_EXPIRED = 1793,       // PAM: the account has expired
    NT_PASSWORD_MUST_CHANGE = 1907,  // right password, but it must be changed
};

// Checks the password of the cluster user through the PAM service "roq":
// authentication, then the account check.  0 when both pass; 1907 when the
// password is right but must be changed (callers accept it); else one of
// the numbers above.  Every failed check is logged at LOG_WARNING.
int isPasswdValid(const char* user, const char* password);
// isPasswdValid that sleeps no delay: *delayUs gets the delay PAM asked
// for after a failure (0 after a success), which the caller keeps by
// holding back the answer, so that guessing stays slow without a thread
// held meanwhile.
int isPasswdValidTimed(const char* user, const char* password, unsigned* delayUs);
// Tests only: read the PAM stack from this directory (null: the system's).
void setPamConfDir_(const char* dir);

// Creating, removing accounts and changing passwords have no caller and no
// counterpart here: each logs why and returns 50 (not supported).
int createLocalAcct(const char* user, const char* password, const char* host);
int removeLocalAcct(const char* user, const char* host);
int chgUserPasswd(const char* user, const char* oldPassword, const char* newPassword,
                  const char* host);

// Reads a value of the key store (hive PF_HKEY_*, key path, value name;
// null name: only tests that the key exists) into data (*size bytes in,
// the value's size out).  0; 2 (no such key or value); 234 with the size
// needed when the buffer is too small (nothing written past it); 87 for
// bad arguments; 1 for an unreadable store.
int queryRegKeyValue(int hive, const char* keyPath, const char* valueName, int* type, void* data,
                     unsigned* size);

// Case-insensitive order of the names two records begin with.
int compareNameNoCase(const void* a, const void* b);
