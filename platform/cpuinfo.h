// Identification of the local processor from /proc/cpuinfo, the cpufreq
// directory of the first processor and the machine name of uname(2): the
// facts the host's architecture text is made of.
#pragma once

#include <string>
#include <vector>

struct pfCpuIdent {
    std::string machine;    // uname's machine name, e.g. "x86_64"
    std::string vendor;     // vendor_id, e.g. "GenuineIntel"
    std::string modelName;  // model name as the kernel shows it
    int family = 0;         // cpu family
    int mhz = 0;            // stable clock rate in MHz; 0 when none is known
};

// Reads the local processor.  0, or -1 with errno set when /proc/cpuinfo
// cannot be read.
int pfCpuIdentify(pfCpuIdent* out);

// The same from given texts (the seam for tests): the contents of
// /proc/cpuinfo, the cpufreq directory of the first processor (may be
// missing) and the machine name.  The first processor's block is used.
// The clock rate is, in this order: cpufreq's base_frequency, its
// cpuinfo_max_freq, the "@ x.xxGHz" (or "MHz") of the model name, and the
// "cpu MHz" line only when neither cpufreq nor the aperfmperf feature exists
// (the kernel then shows its fixed calibrated rate, not a sampled one).
void pfCpuIdentifyFrom(const std::string& cpuinfo, const std::string& cpufreqDir,
                       const std::string& machine, pfCpuIdent* out);

// The four registers the processor-identification instruction leaves.
struct pfCpuRegs {
    unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
};

// Executes the instruction for the leaf and sub-leaf, or asks the installed
// provider.  0, or -1 on a processor without it (the registers then stay 0).
int pfCpuid(unsigned leaf, unsigned subLeaf, pfCpuRegs* out);

// A stand-in for the instruction: fills *out for the leaf and sub-leaf, 0 or
// -1 as pfCpuid.  Tests install one to describe a processor of their own;
// it runs on the calling thread, after any pinning (sched_getcpu tells it
// which logical processor asks).
using pfCpuidProvider = int (*)(unsigned leaf, unsigned subLeaf, pfCpuRegs* out);
// Installs provider (null: the real instruction) and returns the one before.
pfCpuidProvider pfCpuidSetProvider(pfCpuidProvider provider);
// 1 when the hypervisor leaf (0x40000000) carries the vendor signature
// "VMwareVMware" in EBX, ECX, EDX; else 0.  The hypervisor's I/O port is
// never touched.
int pfIsVmwareGuest();
// The same test over given registers of that leaf (the seam for tests).
int pfIsVmwareSignature(const pfCpuRegs& regs);

// ---- Processor pinning ------------------------------------------------------
// Dynamic processor sets, so that hosts with more processors than a fixed
// mask holds are served whole.

// The number of logical processors of the system that are online (whatever
// the process's affinity allows), at least 1.
int pfSystemCpuCount();
// The logical processors the calling thread may run on, ascending.  0, or -1
// with errno set.
int pfAffinityCpus(std::vector<int>* cpus);
// Confines the calling thread to the given processors (one processor pins
// it) and yields, so that it runs there on return.  0, or -1 with errno set
// (the thread's affinity then unchanged).
int pfSetThreadCpus(const std::vector<int>& cpus);

// Processor counts of the processors this process may run on.
struct pfCpuCounts {
    int procs = 0;           // packages
    int coresPerProc = 0;    // cores per package
    int threadsPerCore = 0;  // logical processors per core
};

// The counts from the text of /proc/cpuinfo, over the logical processors in
// allowed (every one when allowed is empty): packages are the distinct
// "physical id" values, cores the distinct (physical id, core id) pairs.
// Blocks without those keys (some virtual machines) count as one package
// of one single-threaded core each.  Counts are at least 1 when any
// processor counts, else all 0; shares are integer quotients.
void pfCpuCountsFrom(const std::string& cpuinfo, const std::vector<int>& allowed, pfCpuCounts* out);
// The same for the local host, restricted to the process's affinity mask.
// 0, or -1 with errno set when /proc/cpuinfo cannot be read.
int pfCpuCountsLocal(pfCpuCounts* out);
