// Processor counts of a host for scheduling.
//
// Main thread only.
#pragma once

struct hostNode;
struct statInfo;

// The host's processor count for scheduling, by ZEB_DEFINE_NCPUS (procs,
// cores - the default - or threads), the host's define_ncpus_* resources,
// its topology and its setnprocs/setncores overrides.
int compute_ncpus(const hostNode* host);
// A request that counts the processors of many hosts holds one of these
// while it runs: the settings compute_ncpus reads besides the host
// (ZEB_DEFINE_NCPUS and the numbers of the define_ncpus_* resources) are
// then looked up once, when it is made, instead of once per host.  Nothing
// a placement or load request does changes them; the innermost one counts.
class NcpusSettingsScope {
  public:
    NcpusSettingsScope();
    ~NcpusSettingsScope();
    NcpusSettingsScope(const NcpusSettingsScope&) = delete;
    NcpusSettingsScope& operator=(const NcpusSettingsScope&) = delete;

    struct Settings {
        const char* define;  // ZEB_DEFINE_NCPUS, or null
        int mode;            // 1 procs, 2 cores, 3 threads
        int resNo[3];        // define_ncpus_procs, _cores, _threads; -1 when unknown
    };

  private:
    Settings settings_;
    const Settings* outer_;
};
// The host's physical processors and cores per processor with the
// overrides applied (the host's own facts when info is null).
void computeHostProcCounts(const hostNode* host, int* procs, int* cores,
                           const struct statInfo* info);
