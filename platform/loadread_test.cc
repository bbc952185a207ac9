// The Linux load sources read from fixture trees: what each reader takes
// from its file, what it leaves out, and how it reports a missing source.
#include "platform/loadread.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <utmpx.h>

#include <cstring>
#include <fstream>

#include "tests/support/testutil.h"

namespace {

using testutil::TempDir;

class LoadReadTest : public ::testing::Test {
  protected:
    void SetUp() override { pfLoadRootSet(root_.path().c_str()); }
    void TearDown() override { pfLoadRootSet(nullptr); }
    void put(const std::string& rel, const std::string& text) {
        std::string path = root_.path() + "/" + rel;
        for (size_t p = path.find('/', root_.path().size() + 1); p != std::string::npos;
             p = path.find('/', p + 1))
            mkdir(path.substr(0, p).c_str(), 0755);
        testutil::writeFile(path, text);
    }
    void mkdirs(const std::string& rel) { put(rel + "/.keep", ""); }
    void utmp(const std::vector<std::pair<short, std::string>>& entries) {
        std::string bytes;
        for (const auto& e : entries) {
            struct utmpx u;
            memset(&u, 0, sizeof u);
            u.ut_type = e.first;
            snprintf(u.ut_user, sizeof u.ut_user, "%s", "alice");
            strncpy(u.ut_line, e.second.c_str(), sizeof u.ut_line);
            bytes.append(reinterpret_cast<const char*>(&u), sizeof u);
        }
        put("var/run/utmp", bytes);
    }
    void touch(const std::string& rel, time_t atime) {
        put(rel, "");
        struct timespec ts[2] = {{atime, 0}, {atime, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, (root_.path() + "/" + rel).c_str(), ts, 0), 0);
    }
    TempDir root_;
};

TEST_F(LoadReadTest, ProcStatGivesRunQueueAndProcessorTimes) {
    put("proc/stat",
        "cpu  100 5 50 800 40 3 2 0 7 0\n"
        "cpu0 50 2 25 400 20 1 1 0 3 0\n"
        "intr 12345 0 0\nctxt 99\nprocs_running 4\nprocs_blocked 0\n");
    pfProcStat ps;
    ASSERT_EQ(pfReadProcStat(&ps), 0);
    EXPECT_EQ(ps.procsRunning, 4);
    EXPECT_TRUE(ps.haveCpu);
    EXPECT_EQ(ps.cpuIdle, 840u);           // idle + iowait
    EXPECT_EQ(ps.cpuTotal, 1000u);         // user .. steal, guest left out
    put("proc/stat", "cpu0 1 2 3 4\n");  // neither the total line nor the count
    ASSERT_EQ(pfReadProcStat(&ps), 0);
    EXPECT_FALSE(ps.haveCpu);
    EXPECT_EQ(ps.procsRunning, -1);
}

TEST_F(LoadReadTest, SwapPagesAreBothDirections) {
    put("proc/vmstat", "nr_free_pages 10\npgpgin 5\npswpin 7\npswpout 18446744073709551000\n");
    uint64_t pages = 0;
    ASSERT_EQ(pfReadSwapPages(&pages), 0);
    EXPECT_EQ(pages, 7u + 18446744073709551000ULL);
    put("proc/vmstat", "pswpin 7\n");
    EXPECT_EQ(pfReadSwapPages(&pages), -1);
}

TEST_F(LoadReadTest, OnlyWholeDisksCount) {
    for (const char* d : {"sda", "nvme0n1", "loop0", "ram1", "zram0", "dm-0"})
        mkdirs(std::string("sys/block/") + d);
    std::vector<std::string> disks;
    ASSERT_EQ(pfListWholeDisks(&disks), 0);
    EXPECT_EQ(disks, (std::vector<std::string>{"nvme0n1", "sda"}));
    put("proc/diskstats",
        "   8       0 sda 10 0 100 5 20 0 300 9 0 0 0\n"
        "   8       1 sda1 10 0 1000 5 20 0 3000 9 0 0 0\n"
        " 259       0 nvme0n1 1 0 6 1 1 0 2 1 0 0 0 0 0 0 0\n"
        "   7       0 loop0 1 0 50000 1 1 0 50000 1 0 0 0\n"
        " 253       0 dm-0 1 0 70000 1 1 0 70000 1 0 0 0\n"
        "   8      16 sdb 1 0\n");  // cut short: ignored
    uint64_t bytes = 0;
    ASSERT_EQ(pfReadDiskBytes(disks, &bytes), 0);
    EXPECT_EQ(bytes, (100u + 300u + 6u + 2u) * 512u);
    pfLoadRootSet((root_.path() + "/nothing").c_str());
    EXPECT_EQ(pfListWholeDisks(&disks), -1);
    EXPECT_TRUE(disks.empty());
    EXPECT_EQ(pfReadDiskBytes({"sda"}, &bytes), -1);
}

TEST_F(LoadReadTest, MemInfoLinesMayBeMissing) {
    put("proc/meminfo",
        "MemTotal:       16384000 kB\nMemFree:  100 kB\nMemAvailable:    8192000 kB\n"
        "SwapTotal:       2048000 kB\n");
    pfMemInfo m;
    ASSERT_EQ(pfReadMemInfo(&m), 0);
    EXPECT_EQ(m.memTotalKB, 16384000);
    EXPECT_EQ(m.memAvailableKB, 8192000);
    EXPECT_EQ(m.swapTotalKB, 2048000);
    EXPECT_EQ(m.swapFreeKB, -1);
    pfLoadRootSet((root_.path() + "/nothing").c_str());
    EXPECT_EQ(pfReadMemInfo(&m), -1);
    EXPECT_EQ(m.memTotalKB, -1);
}

TEST_F(LoadReadTest, SessionsAndTheirTerminals) {
    std::vector<std::string> lines;
    EXPECT_EQ(pfReadSessions(&lines), 0);  // no utmp file
    utmp({{USER_PROCESS, "pts/1"},
          {LOGIN_PROCESS, "tty2"},
          {DEAD_PROCESS, "pts/4"},
          {USER_PROCESS, "tty1"},
          {USER_PROCESS, "../etc/shadow"},  // counted, never looked at
          {USER_PROCESS, "pts/../../x"},
          {USER_PROCESS, "/dev/tty3"}});
    EXPECT_EQ(pfReadSessions(&lines), 5);
    EXPECT_EQ(lines, (std::vector<std::string>{"pts/1", "tty1"}));
}

TEST_F(LoadReadTest, NewestInputIsTheLatestAccess) {
    EXPECT_EQ(pfNewestInputTime({"pts/1"}), 0);  // nothing there
    touch("dev/pts/1", 1000);
    touch("dev/tty1", 3000);
    touch("dev/input/event0", 2000);
    mkdirs("dev/input/by-id");
    EXPECT_EQ(pfNewestInputTime({"pts/1"}), 2000);
    EXPECT_EQ(pfNewestInputTime({"pts/1", "tty1"}), 3000);
    touch("dev/input/mice", 5000);
    EXPECT_EQ(pfNewestInputTime({}), 5000);
}

TEST_F(LoadReadTest, FileSystemSpaceAndTemporaryDirectory) {
    uint64_t avail = 0, total = 0;
    ASSERT_EQ(pfFsSpace(root_.path().c_str(), &avail, &total), 0);
    EXPECT_GT(total, 0u);
    EXPECT_LE(avail, total);
    EXPECT_EQ(pfFsSpace((root_.path() + "/nothing").c_str(), &avail, &total), -1);
    {
        testutil::EnvVar env("TMPDIR", "relative/dir");
        EXPECT_EQ(pfTempDir(), "/tmp");
    }
    testutil::EnvVar env("TMPDIR", root_.path().c_str());
    EXPECT_EQ(pfTempDir(), root_.path());
}

}  // namespace
