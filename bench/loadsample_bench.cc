// One full sample of the built-in load indices on this machine, beside the
// bare reads of the same sources (the /proc files, the utmp file, the
// terminals and input devices, statvfs of the temporary directory), so the
// readers' own cost shows as the difference between the two.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>
#include <utmpx.h>

#include <cstring>
#include <string>
#include <vector>

#include "base/roq/load/perfdata.h"
#include "platform/clock.h"
#include "platform/loadread.h"

namespace {

// What the sampler reads at a full sample: the readers in their order.
void fullSample() {
    double itime = 0, etime = 0, idle = 0;
    int ls = 0;
    getPerfData();
    benchmark::DoNotOptimize(runQueue());
    cpuTimeSample(&itime, &etime, &idle);
    const int64_t now = pfMonoMs();
    benchmark::DoNotOptimize(getpaging(now));
    benchmark::DoNotOptimize(getIoRate(now));
    benchmark::DoNotOptimize(idletime(&ls));
    benchmark::DoNotOptimize(getswap());
    benchmark::DoNotOptimize(tmpspace());
    benchmark::DoNotOptimize(realMem());
}

void BM_FullSample(benchmark::State& state) {
    int status = 0;
    initReadLoad(0, &status);
    if (status < 0) {
        state.SkipWithError("the load sources cannot be read");
        return;
    }
    for (auto _ : state)
        fullSample();
}
BENCHMARK(BM_FullSample);

void readWhole(const char* path, char* buf, size_t size) {
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return;
    while (read(fd, buf, size) > 0) {
    }
    close(fd);
}

// The same sources read and stat'ed without any parsing.
void BM_RawReads(benchmark::State& state) {
    static char buf[65536];
    const std::string tmp = pfTempDir();
    for (auto _ : state) {
        for (const char* f : {"/proc/stat", "/proc/vmstat", "/proc/diskstats", "/proc/meminfo"})
            readWhole(f, buf, sizeof buf);
        std::vector<std::string> lines;
        int fd = open(_PATH_UTMPX, O_RDONLY | O_CLOEXEC);
        if (fd >= 0) {
            struct utmpx u;
            while (read(fd, &u, sizeof u) == static_cast<ssize_t>(sizeof u))
                if (u.ut_type == USER_PROCESS)
                    lines.emplace_back(u.ut_line, strnlen(u.ut_line, sizeof u.ut_line));
            close(fd);
        }
        struct stat st;
        for (const std::string& l : lines)
            benchmark::DoNotOptimize(stat(("/dev/" + l).c_str(), &st));
        if (DIR* d = opendir("/dev/input")) {
            while (struct dirent* e = readdir(d))
                benchmark::DoNotOptimize(fstatat(dirfd(d), e->d_name, &st, 0));
            closedir(d);
        }
        struct statvfs vfs;
        benchmark::DoNotOptimize(statvfs(tmp.c_str(), &vfs));
    }
}
BENCHMARK(BM_RawReads);

}  // namespace

BENCHMARK_MAIN();
