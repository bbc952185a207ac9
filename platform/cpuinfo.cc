// Processor identification on Linux.
//
// The clock rate must be the same at every start, since hosts are matched
// to models by it: the frequency the kernel samples (the "cpu MHz" of a
// processor under a frequency driver) drifts, so only fixed rates are used.
#include "platform/cpuinfo.h"

#include <pthread.h>
#include <sched.h>
#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>

namespace {

const char kCpuinfo[] = "/proc/cpuinfo";
const char kCpufreq[] = "/sys/devices/system/cpu/cpu0/cpufreq";

std::string trim(const std::string& s) {
    size_t b = s.find_first_not_of(" \t\r\n");
    if (b == std::string::npos)
        return std::string();
    size_t e = s.find_last_not_of(" \t\r\n");
    return s.substr(b, e - b + 1);
}

// A whole file, or false when it cannot be read.
bool readText(const std::string& path, std::string* text) {
    std::ifstream in(path);
    if (!in)
        return false;
    std::ostringstream buf;
    buf << in.rdbuf();
    *text = buf.str();
    return true;
}

// A rate in kHz from a cpufreq file, as whole MHz; 0 when unusable.
int cpufreqMhz(const std::string& dir, const char* file) {
    std::string text;
    if (dir.empty() || !readText(dir + "/" + file, &text))
        return 0;
    char* end = nullptr;
    errno = 0;
    long long khz = strtoll(text.c_str(), &end, 10);
    if (errno != 0 || end == text.c_str() || khz <= 0 || khz > 1000000000LL)
        return 0;
    return static_cast<int>((khz + 500) / 1000);
}

// Whole MHz from a positive rate, 0 when out of range.
int toMhz(double mhz) {
    if (!(mhz > 0) || mhz > 1e6)
        return 0;
    return static_cast<int>(std::lround(mhz));
}

// The nominal rate written into the model name: "@ 2.30GHz" or "@ 800MHz".
int modelNameMhz(const std::string& name) {
    size_t at = name.rfind('@');
    if (at == std::string::npos)
        return 0;
    const char* p = name.c_str() + at + 1;
    char* end = nullptr;
    double v = strtod(p, &end);
    if (end == p)
        return 0;
    while (*end == ' ')
        end++;
    if (strncasecmp(end, "GHz", 3) == 0)
        return toMhz(v * 1000.0);
    if (strncasecmp(end, "MHz", 3) == 0)
        return toMhz(v);
    return 0;
}

bool hasFlag(const std::string& flags, const char* flag) {
    std::istringstream in(flags);
    std::string word;
    while (in >> word)
        if (word == flag)
            return true;
    return false;
}

bool dirExists(const std::string& dir) {
    std::string probe;
    return !dir.empty() && (readText(dir + "/cpuinfo_max_freq", &probe) ||
                            readText(dir + "/scaling_driver", &probe));
}

}  // namespace

void pfCpuIdentifyFrom(const std::string& cpuinfo, const std::string& cpufreqDir,
                       const std::string& machine, pfCpuIdent* out) {
    *out = pfCpuIdent();
    out->machine = machine;

    std::string flags, cpuMhz;
    std::istringstream in(cpuinfo);
    std::string line;
    bool seenProcessor = false;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos) {
            if (trim(line).empty() && seenProcessor)
                break;  // end of the first processor's block
            continue;
        }
        std::string key = trim(line.substr(0, colon));
        std::string value = trim(line.substr(colon + 1));
        if (key == "processor")
            seenProcessor = true;
        else if (key == "vendor_id")
            out->vendor = value;
        else if (key == "model name")
            out->modelName = value;
        else if (key == "cpu family")
            out->family = atoi(value.c_str());
        else if (key == "flags")
            flags = value;
        else if (key == "cpu MHz")
            cpuMhz = value;
    }

    int mhz = cpufreqMhz(cpufreqDir, "base_frequency");
    if (mhz == 0)
        mhz = cpufreqMhz(cpufreqDir, "cpuinfo_max_freq");
    if (mhz == 0)
        mhz = modelNameMhz(out->modelName);
    if (mhz == 0 && !cpuMhz.empty() && !dirExists(cpufreqDir) && !hasFlag(flags, "aperfmperf"))
        mhz = toMhz(strtod(cpuMhz.c_str(), nullptr));
    out->mhz = mhz;
}

int pfCpuIdentify(pfCpuIdent* out) {
    std::string text;
    if (!readText(kCpuinfo, &text)) {
        if (errno == 0)
            errno = EIO;
        return -1;
    }
    struct utsname u;
    std::string machine = uname(&u) == 0 ? u.machine : "";
    pfCpuIdentifyFrom(text, kCpufreq, machine, out);
    return 0;
}

namespace {
pfCpuidProvider cpuidProvider = nullptr;
}  // namespace

pfCpuidProvider pfCpuidSetProvider(pfCpuidProvider provider) {
    pfCpuidProvider old = cpuidProvider;
    cpuidProvider = provider;
    return old;
}

int pfCpuid(unsigned leaf, unsigned subLeaf, pfCpuRegs* out) {
    if (out == nullptr)
        return -1;
    *out = pfCpuRegs();
    if (cpuidProvider != nullptr)
        return cpuidProvider(leaf, subLeaf, out);
#if defined(__x86_64__) || defined(__i386__)
    unsigned a, b, c, d;
    __asm__ volatile("cpuid" : "=a"(a), "=b"(b), "=c"(c), "=d"(d) : "a"(leaf), "c"(subLeaf));
    out->eax = a;
    out->ebx = b;
    out->ecx = c;
    out->edx = d;
    return 0;
#else
    (void)leaf;
    (void)subLeaf;
    return -1;
#endif
}

int pfIsVmwareSignature(const pfCpuRegs& regs) {
    char vendor[13];
    memcpy(vendor, &regs.ebx, 4);
    memcpy(vendor + 4, &regs.ecx, 4);
    memcpy(vendor + 8, &regs.edx, 4);
    vendor[12] = '\0';
    return strcmp(vendor, "VMwareVMware") == 0 ? 1 : 0;
}

int pfIsVmwareGuest() {
    pfCpuRegs regs;
    // Leaf 1, ECX bit 31: a hypervisor is present; only then is the
    // hypervisor leaf defined.
    if (pfCpuid(1, 0, &regs) != 0 || (regs.ecx & 0x80000000u) == 0)
        return 0;
    if (pfCpuid(0x40000000u, 0, &regs) != 0)
        return 0;
    return pfIsVmwareSignature(regs);
}

namespace {

// A processor set big enough for every processor the kernel knows; the
// kernel refuses (EINVAL) a mask smaller than its own.
struct CpuSet {
    cpu_set_t* set = nullptr;
    size_t size = 0;
    int count = 0;
    explicit CpuSet(int n) : set(CPU_ALLOC(n)), size(CPU_ALLOC_SIZE(n)), count(n) {
        if (set != nullptr)
            CPU_ZERO_S(size, set);
    }
    ~CpuSet() {
        if (set != nullptr)
            CPU_FREE(set);
    }
    CpuSet(const CpuSet&) = delete;
    CpuSet& operator=(const CpuSet&) = delete;
};

}  // namespace

int pfSystemCpuCount() {
    const long n = sysconf(_SC_NPROCESSORS_ONLN);
    return n >= 1 && n <= INT_MAX ? static_cast<int>(n) : 1;
}

int pfAffinityCpus(std::vector<int>* cpus) {
    cpus->clear();
    for (int n = 1024; n <= (1 << 22); n *= 2) {
        CpuSet s(n);
        if (s.set == nullptr) {
            errno = ENOMEM;
            return -1;
        }
        int rc = pthread_getaffinity_np(pthread_self(), s.size, s.set);
        if (rc == EINVAL)
            continue;
        if (rc != 0) {
            errno = rc;
            return -1;
        }
        for (int i = 0; i < n; i++)
            if (CPU_ISSET_S(i, s.size, s.set))
                cpus->push_back(i);
        return 0;
    }
    errno = EINVAL;
    return -1;
}

int pfSetThreadCpus(const std::vector<int>& cpus) {
    int highest = 0;
    for (int c : cpus) {
        if (c < 0) {
            errno = EINVAL;
            return -1;
        }
        highest = std::max(highest, c);
    }
    CpuSet s(std::max(1024, highest + 1));
    if (s.set == nullptr) {
        errno = ENOMEM;
        return -1;
    }
    for (int c : cpus)
        CPU_SET_S(c, s.size, s.set);
    int rc = pthread_setaffinity_np(pthread_self(), s.size, s.set);
    if (rc != 0) {
        errno = rc;
        return -1;
    }
    sched_yield();
    return 0;
}

void pfCpuCountsFrom(const std::string& cpuinfo, const std::vector<int>& allowed,
                     pfCpuCounts* out) {
    *out = pfCpuCounts();
    std::set<long> packages;
    std::set<std::pair<long, long>> cores;
    int logical = 0, bare = 0;
    long processor = -1, phys = -1, core = -1;
    auto finish = [&]() {
        if (processor < 0)
            return;
        if (allowed.empty() || std::find(allowed.begin(), allowed.end(),
                                         static_cast<int>(processor)) != allowed.end()) {
            logical++;
            if (phys < 0 || core < 0) {
                bare++;
            } else {
                packages.insert(phys);
                cores.insert({phys, core});
            }
        }
        processor = phys = core = -1;
    };
    std::istringstream in(cpuinfo);
    std::string line;
    while (std::getline(in, line)) {
        size_t colon = line.find(':');
        if (colon == std::string::npos)
            continue;
        std::string key = trim(line.substr(0, colon));
        long value = strtol(line.c_str() + colon + 1, nullptr, 10);
        if (key == "processor") {
            finish();
            processor = value;
        } else if (key == "physical id") {
            phys = value;
        } else if (key == "core id") {
            core = value;
        }
    }
    finish();
    if (logical == 0)
        return;
    const int pk = static_cast<int>(packages.size()) + bare;
    const int cr = static_cast<int>(cores.size()) + bare;
    out->procs = pk;
    out->coresPerProc = std::max(1, cr / pk);
    out->threadsPerCore = std::max(1, logical / cr);
}

int pfCpuCountsLocal(pfCpuCounts* out) {
    std::string text;
    if (!readText(kCpuinfo, &text)) {
        if (errno == 0)
            errno = EIO;
        return -1;
    }
    std::vector<int> allowed;
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        for (int i = 0; i < CPU_SETSIZE; i++)
            if (CPU_ISSET(i, &set))
                allowed.push_back(i);
    pfCpuCountsFrom(text, allowed, out);
    return 0;
}
