// The configured facts of the local cluster's host records (run window,
// busy thresholds, host number, type and model, remote-execution priority
// and class flags) and the local cluster's external load program
// arguments are this layer's: the cluster files set them when the records
// are made, and the layers above change them only through the writers
// below.  A slave that takes its configuration from the master takes it
// through the takeMaster* writers, since that copy is configuration too.
// The hosts of remote clusters are the core's (intercluster.h).
//
// Main thread only.
#pragma once

#include <cstdint>
#include <ctime>

#include "base/roq/conf/timewindow.h"

struct clusterNode;
struct hostNode;

// The host type or model index a report, the simulator or the
// provisioning module settled on (stored as the record's 16-bit index).
void setHostTypeNo(hostNode* host, int typeNo);
void setHostModelNo(hostNode* host, int modelNo);

// The host no longer has resource j (an index of the resource table): its
// bit goes from the resource bits, and from the class flags for the first
// 32.  An index outside the host's words is ignored.
void dropHostResource(hostNode* host, int j);
// The host's resource bits widened to words words when it has fewer: the
// bits of its first keepWords words stay, every later word starts empty
// (the resources past the ones it was given).  False without memory, the
// host unchanged.
bool widenHostResources(hostNode* host, int words, int keepWords);
// The host's bits of the first nRes resources set as has and excl say
// (resource and exclusive-resource bits, nRes / 32 + 1 words each), the
// arrays widened for them.  True when a bit changed; *noMemory set (and
// nothing changed) when they could not be widened.
bool setHostResources(hostNode* host, const uint32_t* has, const uint32_t* excl, int nRes,
                      bool* noMemory);
// When the host joined the cluster.
void stampJoinTime(hostNode* host, time_t when);

// A host whose run window leaves every day closed is open all week: each
// day gets the whole-day interval.  A window with any day list is kept.
void openWeekWithoutRunWindow(hostNode* host);

// A slave's copy of the master's configuration.
//
// The host number the master gave this host.
void takeMasterHostNo(hostNode* host, int hostNo);
// The cluster's external load program arguments; "" or null stands for
// none.  0, or -1 without memory (the old text kept).
int takeMasterEroqArgs(clusterNode* cluster, const char* args);
// The host's run window: its text ("" or null for none, kept as "-"), its
// next-check time and the intervals of the eight day lists in order
// (dayCounts[d] pairs of opening and closing hour for list d; list 0 is
// never filled), which replace the old lists.  0, or -1 without memory,
// the window then left as far as it was replaced.
int takeMasterRunWindow(hostNode* host, const char* windows, time_t nextChange,
                        const int dayCounts[WINDOW_DAYS], const float* intervals);
// The host's busy thresholds, n of them (n above 0).  0, or -1 without
// memory (the old thresholds kept).
int takeMasterBusyThresholds(hostNode* host, const float* thresholds, int n);
// The host's remote-execution priority and class flag word.
void takeMasterHostFacts(hostNode* host, int rexPriority, uint32_t hostFlags);
