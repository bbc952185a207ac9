// The process-information library: file path and line format, usage
// record conversions, text form and sums.
#include "nt/vopinfo.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "msg/hostconn.h"
#include "tests/support/testutil.h"

namespace {

procRusage fresh() {
    procRusage r;
    clearProcRusage_(&r);
    return r;
}

TEST(VopInfo, FilePathFollowsTheSettings) {
    testutil::EnvVar host("VIRTUAL_HOSTNAME", "hostq");
    const std::string uid = std::to_string(getuid());
    struct Case {
        const char* dir;
        int perUser;
        const char* userDir;
        std::string path;
    } cases[] = {
        {"/var/roq", 0, nullptr, "/var/roq/vop.info.hostq"},
        {"/var/roq", 1, "/home/u", "/var/roq/vop.info.hostq"},
        {nullptr, 1, "/home/u", "/home/u/vop.info.hostq"},
        {nullptr, 1, nullptr, "/tmp/vop.info.hostq." + uid},
        {nullptr, 0, "/home/u", "/tmp/vop.info.hostq"},
    };
    for (const Case& c : cases) {
        resetVOPInfoDir_();
        const char* got = getVOPInfoDirFor_(c.dir, c.perUser, c.userDir);
        ASSERT_NE(got, nullptr);
        EXPECT_EQ(got, c.path);
    }
    // Computed once per process: later settings do not change it.
    EXPECT_EQ(std::string(getVOPInfoDir()), "/tmp/vop.info.hostq");
    EXPECT_EQ(std::string(getVOPInfoDirFor_("/elsewhere", 0, nullptr)), "/tmp/vop.info.hostq");
    resetVOPInfoDir_();
    EXPECT_EQ(std::string(getVOPInfoDir()), "/tmp/vop.info.hostq");
    resetVOPInfoDir_();
}

TEST(VopInfo, LineFormatHasThirteenFields) {
    char fmt[128];
    EXPECT_EQ(vopInfoLineFormat_(fmt, sizeof fmt), 13);
    EXPECT_EQ(std::string(fmt),
              "%d %d %d %d %lu %lu %ld %ld %" PRIu64 " %" PRIu64 " %" PRIu64 " %d %d\n");
    // A line written with it reads back field by field.
    char line[256];
    uint64_t big = 18446744073709551615ULL;
    snprintf(line, sizeof line, fmt, 1, -2, 3, 4, 5UL, 6UL, -7L, 8L, big, uint64_t{9}, uint64_t{10},
             11, 12);
    EXPECT_EQ(std::string(line), "1 -2 3 4 5 6 -7 8 18446744073709551615 9 10 11 12\n");
    int a, b, c, d, l, m;
    unsigned long e, f;
    long g, h;
    uint64_t i, j, k;
    EXPECT_EQ(sscanf(line, fmt, &a, &b, &c, &d, &e, &f, &g, &h, &i, &j, &k, &l, &m), 13);
    EXPECT_EQ(i, big);
    EXPECT_EQ(m, 12);
}

TEST(VopInfo, RecordsPrintAndScanBack) {
    procRusage r = fresh();
    char* text = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&text, &len);
    ASSERT_NE(out, nullptr);
    int printed = printProcRusage_(out, &r);
    fclose(out);
    std::string expect = " -1.000000 -1.000000";
    for (int n = 2; n < PROC_RUSAGE_FIELDS; n++)
        expect += " -1";
    EXPECT_EQ(std::string(text), expect);
    EXPECT_EQ(printed, static_cast<int>(expect.size()));
    procRusage back;
    memset(&back, 0, sizeof back);
    int used = 0;
    EXPECT_EQ(scanProcRusage_(text, &back, &used), PROC_RUSAGE_FIELDS);
    EXPECT_EQ(used, static_cast<int>(expect.size()));
    EXPECT_EQ(memcmp(&back, &r, sizeof r), 0);
    free(text);
    // Measured values keep their six decimals; short text reads fewer fields.
    r.ru_utime = 1.25;
    r.ru_nvcsw = 42;
    text = nullptr;
    out = open_memstream(&text, &len);
    printProcRusage_(out, &r);
    fclose(out);
    EXPECT_EQ(std::string(text).substr(0, 20), " 1.250000 -1.000000 ");
    EXPECT_EQ(scanProcRusage_(text, &back, &used), PROC_RUSAGE_FIELDS);
    EXPECT_EQ(back.ru_utime, 1.25);
    EXPECT_EQ(back.ru_nvcsw, 42);
    free(text);
    EXPECT_EQ(scanProcRusage_("1 2 3", &back, &used), 3);
    EXPECT_EQ(scanProcRusage_("", &back, &used), 0);
}

// A record text from another program whose field is no number ends the
// reading there: no "not a number" or endless value reaches the record,
// whose later conversion to whole numbers could not represent it.
TEST(VopInfo, FieldsThatAreNoNumberEndTheReading) {
    std::string tail;
    for (int n = 3; n < PROC_RUSAGE_FIELDS; n++)
        tail += " 1";
    struct Case {
        const char* third;
        int fields;
    } cases[] = {{"7", PROC_RUSAGE_FIELDS}, {"x", 2},    {"nan", 2}, {"-nan", 2}, {"inf", 2},
                 {"-Infinity", 2},          {"1e999", 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.third);
        procRusage back = fresh();
        int used = -1;
        const std::string text = std::string("1.5 2 ") + c.third + tail;
        EXPECT_EQ(scanProcRusage_(text.c_str(), &back, &used), c.fields);
        EXPECT_EQ(used, c.fields == PROC_RUSAGE_FIELDS ? static_cast<int>(text.size()) : 0);
        EXPECT_EQ(back.ru_utime, 1.5);
        EXPECT_EQ(back.ru_maxrss, c.fields == PROC_RUSAGE_FIELDS ? 7 : -1);
        EXPECT_EQ(back.ru_nivcsw, c.fields == PROC_RUSAGE_FIELDS ? 1 : -1);
    }
    // A value that is no number converts as one not measured.
    procRusage p = fresh();
    p.ru_utime = std::nan("");
    p.ru_maxrss = std::nan("");
    unixRusage u;
    procToUnixRusage_(&p, &u);
    EXPECT_EQ(u.utimeSec, -1);
    EXPECT_EQ(u.utimeUsec, -1);
    EXPECT_EQ(u.maxrss, -1);
}

TEST(VopInfo, SumsTakeTheMeasuredSide) {
    procRusage acc = fresh(), add = fresh();
    acc.ru_utime = 2;
    add.ru_utime = 3;
    add.ru_stime = 5;
    acc.ru_maxrss = 7;
    addProcRusage_(&acc, &add);
    EXPECT_EQ(acc.ru_utime, 5);
    EXPECT_EQ(acc.ru_stime, 5);
    EXPECT_EQ(acc.ru_maxrss, 7);
    EXPECT_EQ(acc.ru_nswap, -1);
}

TEST(VopInfo, UnixRecordsConvertBothWays) {
    procRusage p = fresh();
    p.ru_utime = 1.25;
    p.ru_stime = 5e9;
    p.ru_maxrss = 3e10;
    p.ru_minflt = 17.9;
    unixRusage u;
    procToUnixRusage_(&p, &u);
    EXPECT_EQ(u.utimeSec, 1);
    EXPECT_EQ(u.utimeUsec, 250000);
    EXPECT_EQ(u.stimeSec, 2147483647);
    EXPECT_EQ(u.maxrss, 2147483647);
    EXPECT_EQ(u.minflt, 17);
    EXPECT_EQ(u.nswap, -1);

    unixRusage v;
    clearUnixRusage_(&v);
    EXPECT_EQ(v.nivcsw, -1);
    v.utimeSec = 2;
    v.utimeUsec = 500000;
    v.stimeSec = 0;
    v.stimeUsec = 0;
    v.nvcsw = 9;
    procRusage q;
    unixToProcRusage_(&v, &q);
    EXPECT_EQ(q.ru_utime, 2.5);
    EXPECT_EQ(q.ru_stime, 0);
    EXPECT_EQ(q.ru_nvcsw, 9);
    EXPECT_EQ(q.ru_majflt, -1);
    EXPECT_EQ(q.ru_unused1, -1);
    EXPECT_EQ(q.ru_unused2, -1);
    EXPECT_EQ(q.ru_unused3, -1);
}

TEST(VopInfo, JobInfoOfNoJobIsNull) {
    uint32_t id = 3999999;
    EXPECT_EQ(getJInfo_(nullptr, &id), nullptr);
    freeJRusage_(nullptr);
    EXPECT_EQ(nqxSetXUid(0, 0, 0, "x", 0), 0);
    EXPECT_EQ(nqxSetXUid(0, 0, geteuid(), "x", 2), 0);
}

// The identity switch moves no thread: neither the caller nor another
// thread of its process, whose ids are read from the kernel's view of that
// thread.  Run in a child: a switch that did move them would drop the
// test program's root for good.
TEST(VopInfo, IdentitySwitchMovesNoThread) {
    int report[2];
    ASSERT_EQ(pipe(report), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        close(report[0]);
        auto fail = [&](const std::string& why) {
            ssize_t n = write(report[1], why.data(), why.size());
            (void)n;
            _exit(1);
        };
        auto ids = [](pid_t tid) {
            std::string status =
                testutil::readFile("/proc/self/task/" + std::to_string(tid) + "/status");
            std::string out;
            for (const char* key : {"\nUid:", "\nGid:"}) {
                size_t at = status.find(key);
                out += at == std::string::npos
                           ? "?"
                           : status.substr(at + 1, status.find('\n', at + 1) - at);
            }
            return out;
        };
        int hold[2];
        if (pipe(hold) != 0)
            fail("pipe");
        std::atomic<pid_t> other{0};
        std::thread t([&] {
            other = static_cast<pid_t>(syscall(SYS_gettid));
            char c;
            ssize_t n = read(hold[0], &c, 1);
            (void)n;
        });
        while (other == 0)
            std::this_thread::yield();
        const pid_t self = static_cast<pid_t>(syscall(SYS_gettid));
        const std::string otherBefore = ids(other), selfBefore = ids(self);
        struct Case {
            int op;
            uid_t uid, euid;
        } cases[] = {
            {1, 1002, 1002}, {2, 1002, 1002}, {3, 1002, 1003}, {3, 0, 1002}, {7, 1002, 1002}};
        for (const auto& c : cases) {
            const std::string name = "op " + std::to_string(c.op) + ": ";
            if (nqxSetXUid(0, c.uid, c.euid, "switch", c.op) != 0)
                fail(name + "result not 0");
            if (ids(other) != otherBefore)
                fail(name + "other thread moved to " + ids(other) + " from " + otherBefore);
            if (ids(self) != selfBefore)
                fail(name + "caller moved to " + ids(self) + " from " + selfBefore);
        }
        if (write(hold[1], "x", 1) != 1)
            fail("write");
        t.join();
        _exit(0);
    }
    close(report[1]);
    std::string why;
    char buf[256];
    for (ssize_t n; (n = read(report[0], buf, sizeof buf)) > 0;)
        why.append(buf, static_cast<size_t>(n));
    close(report[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << why;
}

// A count outside 1..255 reserves 15; the library knows its own sockets
// (reserved ones, the host connection index's), not others.
TEST(VopInfo, ReservedSocketsAreTheLibrarys) {
    // Only the library's own open sockets are counted: threads of earlier
    // tests may open and close descriptors of their own meanwhile.
    const auto librarySockets = [] {
        int n = 0;
        for (int fd = 0; fd < 4096; fd++) {
            struct stat st;
            n += fcntl(fd, F_GETFD) != -1 && isLibSocket_(fd) && fstat(fd, &st) == 0 &&
                 S_ISSOCK(st.st_mode);
        }
        return n;
    };
    for (int asked : {0, 300, 3}) {
        SCOPED_TRACE(asked);
        EXPECT_EQ(librarySockets(), 0);
        const int made = opensocks_(asked);
        EXPECT_EQ(made, asked == 3 ? 3 : 15);
        EXPECT_EQ(librarySockets(), made);
        resetReservedSocks_();
        EXPECT_EQ(librarySockets(), 0);
    }
    ASSERT_EQ(opensocks_(1), 1);
    int lib = -1;
    for (int fd = 4095; fd >= 0 && lib < 0; fd--)
        if (fcntl(fd, F_GETFD) != -1 && isLibSocket_(fd))
            lib = fd;
    EXPECT_GE(lib, 0);
    const int other = socket(AF_INET, SOCK_DGRAM, 0);
    EXPECT_EQ(isLibSocket_(other), 0);
    hostIndexInit_();
    hostIndexSet_("vophost", -1, other, 0);
    EXPECT_EQ(isLibSocket_(other), 1);
    hostIndexReset_();
    EXPECT_EQ(isLibSocket_(other), 0);
    close(other);
    resetReservedSocks_();
    EXPECT_EQ(isLibSocket_(lib), 0);
    EXPECT_EQ(isLibSocket_(-1), 0);
}

}  // namespace
