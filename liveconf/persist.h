// How live changes of the configuration are made persistent, and why
// they may not be: the persistence state with its message and remedy, the
// live directory, the control sums that detect hand edits of mirrored
// files, the one backup made before a file's first live change, and the
// write of a changed file from the mirror into the live directory.
//
// Control sums compare a file's size and its modification time in
// nanoseconds.  A file is written through a temporary file and a rename,
// so a failed write never leaves a shortened cluster file.
//
// Main thread only.
#pragma once

#include <string>

struct LiC_objectConf;

// Persistence states.
enum {
    LIC_PS_OK = 0,
    LIC_PS_INTERNAL = 1,
    LIC_PS_NO_CONFDIR = 2,
    LIC_PS_DIR_MISSING = 3,
    LIC_PS_CANNOT_ACCESS = 4,
    LIC_PS_WRITE_ERROR = 5,
    LIC_PS_CANNOT_CREATE = 7,
    LIC_PS_MANUAL_CHANGE = 8,
    LIC_PS_INCOMPLETE = 9,
    LIC_PS_BY_ADMIN = 10,
    LIC_PS_USER_GROUP_ORDER = 11,
    LIC_PS_HOST_GROUP_ORDER = 12
};

// Makes the persistence check follow the daemon's check mode.
void LiC_setPersistCheckMode(int checkMode);
// The mode set last.
int LiC_getPersistCheckMode();

// 1 for the states that disable live reconfiguration.
int LiC_isPersistDisabled();
int LiC_getPersistFailFlag();
const char* LiC_getPersistFailMsg();
const char* LiC_getPersistFailAdvice();
// The message for the requester (4096 bytes).
const char* LiC_getErrMsg();
// Sets the state unless a disabling state holds and the new one is not 0;
// the message names object when given ("%s <%s>.\n%s"), else "%s\n%s".
void LiC_setPersistFailFlag(int state, const char* object);

// Role of this process: 1 the load daemon, 2 the batch master.
void LiC_setRole(int role);
int LiC_getRole();

// The live directory ("" when none).
void LiC_setLivePath(const char* dir);
const char* LiC_getLivePath();

// Callbacks around file access, and the full path of a mirrored file.
using LiC_lockFunc = void (*)();
using LiC_pathFunc = const char* (*)(const char* fileName);
int LiC_registerLockFuncs(LiC_lockFunc lock, LiC_lockFunc unlock);
int LiC_registerPathFunc(LiC_pathFunc path);
// The path callback's answer, "" without a callback or a path.
std::string LiC_filePath(const char* fileName);

// Checks (and creates, parents included) the live directory and that a
// file can be created in it.  0, or -1 with state 7 or 4.
int LiC_checkWorkingDir(const char* dir);

// Control sums.
int LiC_createConfControlSums();
int LiC_CreateAConfControlSum(const char* path, const char* fileName, int written);
int LiC_CheckObjectConfControlSum();
// Forgets every control sum.
void LiC_freeControlSums();

// Copies source to destination byte for byte, with the source's times.
int LiC_copyFile(const char* source, const char* destination);
// Backs the mirrored file up once as "<live dir>/<name>.bak".
int LiC_backupConfFile(const char* fileName);
// Writes the object's file from the mirror into the live directory.
int LiC_dumpConfFile(const LiC_objectConf* object);

// Tests only: state, message, role, live path, callbacks, control sums and
// check mode back to their start.
void LiC_resetPersist_();
