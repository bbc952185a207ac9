// Configuration synchronisation of slave daemons, the master's side: the
// line-by-line copy of the local parameter files (zeb.conf and nqx.conf as
// the first segment, each further file named by the GET_CONF key as a
// segment of its own) and the critical-configuration text built from it
// for the configuration request "all".
//
// Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

// The line-by-line copy of parameter files: "KEY=value" entries, an empty
// slot before each further file's segment.
using confEntries = std::vector<std::optional<std::string>>;

// Set when the configuration changed under the served texts; the
// configuration request handler takes it (takeConfDirty), and then drops
// its cached texts.  Read-only: only this file's functions set it.
extern const int& confDirty;
// Whether the configuration changed since the last call; clears the mark.
bool takeConfDirty();
// The LAST_UPDATE stamp of the master's text (at most 100 characters) and
// the MROQ_STARTUP stamp made when this daemon became master.
extern char confStamp[101];
extern char masterStartupStamp[101];

// Whether the daemon's configuration is complete (roqConfigured): set once
// a master candidate has read its files or a slave has applied the
// master's, cleared at start and whenever the master must be found and
// asked again.
void setRoqConfigured(int on);

// Reads the local parameter files into the daemon's list (or, with out,
// into out only).  0, or -1 for a null out.
int readLocalConf();
int readLocalConf(confEntries* out);
// The critical-configuration text: "LAST_UPDATE=", "MROQ_STARTUP=", the
// critical keys of the first segment, an empty line, then the further
// segments separated by empty lines; built once.  Null without a list or
// without memory (logged).
const char* prepareConf4Send();
// The stamp master announcements carry, building the text first when the
// stamp is still empty.
const char* getConf4Send();
// Forgets the built text (the stamp stays).
void dropCriticalConfText();
// Parses one KEY=value line by the parameter-file rules.  false for a line
// that is not one.
bool parseConfLine(const char* line, std::string* key, std::string* value);

struct hostNode;

// The slave's side.
//
// 1 when an announcement's stamp (may be null: 0) differs from the stamp
// this host holds.
int confStampChanged(const char* stamp);
// Stores the stamp (at most 100 characters) and sets confDirty when it
// differs.
void storeConfStamp(const char* stamp);
// The entries of the list's first segment, one per line, then an empty
// line; null for a null list.  The caller frees it.
char* retrieveCriticalConf(const confEntries* list);
// Applies a critical-configuration text (may be null): in fetch mode
// (ZEB_GET_CONF "ROQ") rewrites the local files to match it and re-executes
// when a critical key changed and setRebootOnConfChange(1) was called; in
// local mode re-executes on a critical change without writing anything.
void recvConfFiles(const char* text);
// Rewrites the file at path from the segment of the daemon's list that
// starts at start (fetch mode only; in local mode only confDirty is set).
void updateLocalConf(size_t start, const char* path);
void setRebootOnConfChange(int flag);
// The resource names the master holds for this host (count -1: none sent)
// against the local resources; when they differ the host joins again.
void checkLocalResChanged(int count, char** names);
// Runs the synchronisation after an announcement from master with a new
// stamp, as ZEB_GET_CONF says.
void syncConfFromMaster(hostNode* master, const char* stamp);
// Fetches the text "all" from the named host and applies it (fetch mode's
// start-up).  0, or -1 when the request failed.
int fetchConfFromMaster(const char* hostName, int allowReboot);
// Starts the daemon afresh in place (reconfig); does not return unless a
// test hook is set.
void respawnDaemon();
// A heap copy of text in which every blank is the three characters quote,
// blank, quote (a command line's quoting of a path); null for null or when
// memory runs out.  (The in-place re-execution passes its arguments as a
// vector and needs no quoting.)
char* quoteBlanks(const char* text);
// The set bits of a resource bit array of allInfo.nRes / 32 + 1 words.
int countResourceBits(const uint32_t* bits);

// Tests only: the daemon's list; no list, no text, no stamps, not dirty.
// (The re-execution is the core's listener's, which tests replace.)
const confEntries* confListForTest_();
void resetConfSync_();
