// Configuration synchronisation of slave daemons, the master's side: the
// line-by-line copy of the local parameter files (zeb.conf and nqx.conf as
// the first segment, each further file named by the GET_CONF key as a
// segment of its own) and the critical-configuration text built from it
// for the configuration request "all".
//
// Main thread only.
#pragma once

#include <string>

// Set when the configuration changed under the served texts; the
// configuration request handler reads and clears it, and then drops its
// cached texts.
extern int confDirty;
// The LAST_UPDATE stamp of the master's text (at most 100 characters) and
// the MROQ_STARTUP stamp made when this daemon became master.
extern char confStamp[101];
extern char masterStartupStamp[101];

// Reads the local parameter files into the daemon's list.  0, or -1 after
// logging.
int readLocalConf();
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
// 1 when the critical-configuration text of an announcement (may be null)
// carries a stamp this host has not applied.  First form: 0, until the
// slaves' side of the synchronisation lands.
int confStampChanged(const char* confText);
// Applies the master's critical configuration as ZEB_GET_CONF says.  First
// form: the call is recorded.
void syncConfFromMaster(hostNode* master);

// Tests only: no list, no text, no stamps, not dirty.
void resetConfSync_();
