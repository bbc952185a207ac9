// The master-candidate list and the parameter switches that the library
// interprets once and code everywhere asks for: privileged ports, IPv6, the
// daemon's port, the extension words, and a few kept values.
//
// All of it is decided on the main thread during start-up, after the
// parameter tables are filled, and read afterwards by any thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Master list.  Builds the list from ZEB_MASTER_LIST (zeb mode) or
// NQX_MASTER_LIST once: 0, or -1 with nqerrno 10 (no usable host, or the
// local host's name unknown; a later call parses again) or 23.  A word that
// is an address stands for the host that has it.  A dropped word
// (localhost, unresolvable, an address of no host, duplicate) leaves
// nqerrno 15 behind.
int parseMasterList_();
// A word the last parse dropped, or took otherwise than the operator may
// mean, and why, for the operator's message.
struct masterListSkip {
    std::string word;
    std::string why;  // "repeats dhost1, listed before it", ...
    bool dropped;     // left out of the list
};
const std::vector<masterListSkip>& getMasterListSkipped_();
int getMasterListCount_();
// Entry i (the official name), or null when i is out of range or freed.
const char* getMasterListEntry_(int index);
// The rank of the first entry matching the name (hostNameMatch_), or
// 0xFFFF (-1) when none does.
int16_t getMasterListIndex_(const char* name);
// 1 when an entry matches the name, else 0.
int isMasterListHost_(const char* name);
// 1 when no list is configured or the local host is in it; else 0.
int isMasterListUndefined_();
// Frees entry i and leaves its slot null; the count stays.
void freeMasterListEntry_(int index);
// 1 when the first word of the master-list parameter names the host (an
// address: the host that has it).  The parameter's double quotes become
// blanks, in place.
int isFirstMasterCandidate_(const char* name);
// 1 when ZEB_GET_CONF / NQX_GET_CONF (mirrored) is "ROQ" in any case.
int isGetConfFromRoq_();
// Tests only: forget the list and every decided switch.
void resetMasterList_();

// Ports and addresses.
// 1 when sockets use non-privileged ports; decided once.
int nonPrivilegedPorts();
int isPrivPortKeptForRoot_();
int isPrivPortForcedForRoot_();
void setPrivPortKeptForRoot_();
void setPrivPortForcedForRoot_();
int isIPv6Enabled_();
// The switch becomes 1 when the text begins with "y" or "Y", else 0.
void setIPv6Support_(const char* text);
// The daemon's port in network byte order, 0 while unknown.  The mirrored
// ZEB_ROQ_PORT decides it once when it is a decimal number from 1 to 65535.
uint16_t getRoqPort_();
// ZEB_ROQ_PORT becomes a copy of the text (a decided port stays).
void setRoqPortText_(const char* text);

// Flag bits of NQX_HPC_EXTENSIONS words.
enum {
    HPC_SHORT_PIDLIST = 0x1,
    HPC_SHORT_EVENTFILE = 0x2,
    HPC_TV_SGIQAM = 0x4,
    HPC_CUMULATIVE_RUSAGE = 0x8,
    HPC_DISP_RES_USAGE_LIMITS = 0x10,
    HPC_RESERVE_BY_STARTTIME = 0x20,
    HPC_ORUN_WITH_TOPOLOGY = 0x40,
    HPC_NQB_WPQ_AUTHENTICATION = 0x80,
    HPC_NQB_WPQ_ALLOCATION = 0x100,
    HPC_TASK_SWAPLIMIT = 0x200,
    HPC_TASK_MEMLIMIT = 0x400,
    HPC_SCH_SERIAL_JOB_SAME = 0x800,
    HPC_NQB_HCLOSE_BY_RXD = 0x1000,
    HPC_QAM_REQUEUE_SELECT_TIMEOUT = 0x2000,
    HPC_QAM_RXD_PING_ENH = 0x4000,
    HPC_HOST_RUSAGE = 0x8000,
};
// The flag bits of a blank-separated word list (null: the defaults 0x8008).
int parseHpcExtensions_(const char* text);

// Other switches.
// Logs the rejected components of NQX_HOST_NET_FILTER; none are ever
// rejected here, so it writes nothing.
void logBadNqxHostNetFIlters(const char* fname, const char* extra);
// With a text, NQX_USER_DOMAIN becomes a copy; returns its value.
const char* setUserDomain_(const char* text);
// With a text, NQX_STRICT_CHECKING becomes a copy.
void setStrictChecking_(const char* text);
const char* getVrConfDir_();
const char* getTrvnxInstallDir_();
int isVrConfigured_();
// NQX_VR_TIMEOUT when a base-10 integer of 0 or more, else 5.
int getVrTimeout_();
void setOperationMode_(int mode);
int getOperationMode_();
