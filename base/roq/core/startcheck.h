// What check mode (roq -C) explains: each fault of the configuration a
// start would meet, logged with the setting, the file it is in and the
// remedy, and so counted as a finding.  The parameter file (nqx.conf, and
// zeb.conf when nqx.conf leads to it), the master list's words, the key
// file, the settings the start itself depends on (the port, the log
// directory and file, the master's host cache file, the reserved ports), a
// host in no cluster, and hosts file lines that give a cluster's host a
// loopback address.
//
// The start sequence (roqmain.cc) calls these at its steps; a
// reconfiguration's and a parameter update's checks (reconfig.cc) run the
// program in check mode in a child, so they reach them the same way.  Most
// are said by an ordinary start too, to its log; checkStartSettings and
// logParameterFileChecked only by a check.
//
// Main thread, during start-up.
#pragma once

#include <string>
#include <vector>

// What the parameter file nqx.conf is, as the start sees it.
enum class nqxConfState {
    fine,      // there and readable: what failed is another file it leads to
    missing,   // in none of the directories it is looked for in
    unusable,  // there, and wrong: no wait mends it
};

// Every place nqx.conf, and zeb.conf, is looked for, in the reader's order,
// as one text for the log.
std::string nqxConfPlaces();
std::string zebConfPlaces();

// The parameter file's fault in the administrator's terms (logs nothing
// for a file that is fine), and what it leaves to wait for.
nqxConfState explainParameterFile();
// nqx.conf is fine and zeb.conf is in none of its places.
void explainZebConfWanted();
// zeb.conf lacks the orchestration layer's directories.
void explainZebKeysMissing();
// The master list's words its parse dropped (dropped), or took as a host
// no known host has the address of.
void explainMasterListWords(bool dropped);

// The key file (ROQ_REGISTRY_FILE): false, and said, when it is there and
// cannot be read.
bool checkKeyFile();

// The cluster's name once the cluster file is read, else null: the name
// the run lock carries.
const char* clusterNameOrNone();

// The port, the log directory and file, the host cache file and the
// reserved ports, as a start at debug level level would meet them; with
// tryBind the port is also bound (unless this cluster's daemon serves it).
void checkStartSettings(int level, bool tryBind);

// A host that is no master candidate: whether a cluster file lists it, and
// what it does, or must be given, to serve.
void noteSlaveStart();

// The hosts file lines that give one of these hosts (this host among
// them) a loopback address in a cluster of several hosts.
void checkLoopbackHosts(const std::vector<std::string>& given);

// A check's last word on the parameter file it read.
void logParameterFileChecked();
