// Resource maps: turning a location ("5@[hostA hostB] 7@[hostC]") into the
// instances of a shared resource, adding hosts that join to the maps that
// cover them, the maps of the predefined external and network resources,
// and the static values that hosts report.
//
// Main thread only.
#pragma once

#include <functional>
#include <string>

struct hostNode;
struct resourcePair;

// Parses the location and creates its instances.  *isDefault (when given)
// becomes 1 for a [default] map.  exclHosts are the hosts a "[all ~h]"
// location left out.  0, or -1 (logged) for an unknown resource, a refused
// location or an instance that cannot be read; instances made before the
// fault stay.
int addResourceMap(const char* resName, const char* location, const char* fname, int lineNum,
                   int* isDefault, char** exclHosts, int nExcl);
// One instance of a location as written: the value before "@" ("" for
// none) and the text between its brackets.
struct locationInstance {
    std::string value;
    std::string hosts;
};
// Reads a location's instances for the daemon's and the library's map
// readers.  valueOk sees each value first (false refuses the location);
// each gets every well-formed instance.  A malformed instance is logged
// under reader (file, line) and passed over where the rest can still be
// read (confCheckResult -2).  0, or -1 for unbalanced brackets, no instance
// at all, a bracket that is never closed or a refused value.
int scanLocation(const char* location, const char* resName, const char* reader, const char* file,
                 int line, const std::function<bool(const std::string&)>& valueOk,
                 const std::function<void(const locationInstance&)>& each);
// Adds a joining host to the maps that cover it: the instance of an [all]
// map, its own instance of a [default] map.  0, or -1 without memory.
int addToPredefinedRsrcmap(hostNode* host);
// The maps of a joining host: the existing maps that cover it, then its
// RESOURCEMAP variables ("value*resource" or "resource").  Refused values
// (see the source) are logged and skipped.  With write set, on the master,
// each new map is added to the cluster file.  0 or 1 (a row was refused),
// -1 when the cluster file could not be changed.
int dynamicAddResourceMap(const char* clusterName, hostNode* host, int unused, int n, char** keys,
                          char** values, int write);
// Maps every switched-on predefined external resource that has a location.
void addBuiltInExtResourceMap();
// An external resource's location cannot be read on this platform: the
// resource is mapped [default].  0, or -1 when that fails.
int setExtResourcesLoc(const char* resName, int tableIndex);
// Gives every server its own empty "wqnsd" and "wq_network" instance.
void inithostRes4WQNetwork();
// Static values a host reports as (name, value) pairs: known instances get
// the value, other pairs become maps of the host.  0, or -1 without memory.
int updateStaticResPairs(hostNode* host, int n, const resourcePair* pairs);
