// The line writer: masks and levels, conversions, repeat suppression,
// rotation, planted links, the file kept open, concurrent writers, debug
// classes.
#include "util/logger.h"

#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "platform/clock.h"
#include "platform/eventlog.h"
#include "platform/system.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"
#include "util/errors.h"
#include "util/eventlog.h"
#include "util/params.h"

using testutil::EnvVar;
using testutil::readFile;
using testutil::readLines;
using testutil::TempDir;

namespace {

// Opens the main log of program "roq" on host "h1" in a fresh directory.
struct LogFixture : ::testing::Test {
    TempDir dir;
    EnvVar host{"VIRTUAL_HOSTNAME", "h1"};
    std::string logPath() const { return dir.file("roq.log.h1.txt"); }
    void open(const char* mask = "LOG_DEBUG") {
        nq_openlog("roq", dir.path().c_str(), 0, mask);
        ASSERT_EQ(getLogState_(), LOG_STATE_FILE);
    }
    // The message part of every line (after "<level> 3.4.0 ").
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        for (const std::string& line : readLines(logPath())) {
            size_t at = line.find(" 3.4.0 ");
            out.push_back(at == std::string::npos ? line : line.substr(at + 7));
        }
        return out;
    }
};

TEST_F(LogFixture, LineCarriesTimePidThreadLevelAndVersion) {
    pfClockSet(1700000000, 0);
    open();
    nq_logmsg(LOG_ERR, "%s: hello %d", "fn", 42);
    std::vector<std::string> lines = readLines(logPath());
    ASSERT_EQ(lines.size(), 1u);
    char timeText[64];
    time_t t = 1700000000;
    struct tm tm;
    localtime_r(&t, &tm);
    strftime(timeText, sizeof timeText, "%b %e %H:%M:%S %Y", &tm);
    std::string expect = std::string(timeText) + " " + std::to_string(getpid()) + ":" +
                         std::to_string(gettid()) + " 3 3.4.0 fn: hello 42";
    EXPECT_EQ(lines[0], expect);
}

// The ids are the writer's own: another thread's line carries its thread,
// and a forked child's line (after the parent wrote one) its own process.
TEST_F(LogFixture, EachLineCarriesTheIdsOfItsWriter) {
    open();
    nq_logmsg(LOG_ERR, "parent");
    int other = 0;
    std::thread([&other] {
        other = static_cast<int>(gettid());
        nq_logmsg(LOG_ERR, "thread");
    }).join();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        nq_logmsg(LOG_ERR, "child");
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    const std::vector<std::string> lines = readLines(logPath());
    ASSERT_EQ(lines.size(), 3u);
    const std::string me = " " + std::to_string(getpid()) + ":";
    EXPECT_NE(lines[0].find(me + std::to_string(gettid()) + " 3 3.4.0 parent"), std::string::npos)
        << lines[0];
    EXPECT_NE(lines[1].find(me + std::to_string(other) + " 3 3.4.0 thread"), std::string::npos)
        << lines[1];
    EXPECT_NE(
        lines[2].find(" " + std::to_string(child) + ":" + std::to_string(child) + " 3 3.4.0 child"),
        std::string::npos)
        << lines[2];
}

TEST_F(LogFixture, MaskDropsDeeperLevels) {
    open("LOG_WARNING");
    nq_logmsg(LOG_NOTICE, "notice");
    nq_logmsg(LOG_WARNING, "warning");
    nq_logmsg(LOG_DEBUG3, "deep");
    EXPECT_EQ(messages(), std::vector<std::string>{"warning"});
}

// The cheap test hot callers make before a line agrees with the mask at
// every change of it: what it lets through is exactly what is written.
TEST_F(LogFixture, TheLevelTestAgreesWithWhatIsWritten) {
    struct Case {
        const char* what;
        std::function<void()> set;
        int deepest;  // the least severe level that passes, -1 for none
    } cases[] = {
        {"opened at LOG_WARNING", [&] { open("LOG_WARNING"); }, LOG_WARNING},
        {"opened at LOG_DEBUG2", [&] { open("LOG_DEBUG2"); }, LOG_DEBUG2},
        {"set to LOG_INFO", [] { setLogMask_((1 << (LOG_INFO + 1)) - 1); }, LOG_INFO},
        {"reset", [] { resetLogger_(); }, -1},
    };
    for (Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.set();
        ASSERT_NO_FATAL_FAILURE();
        const size_t before = readLines(logPath()).size();
        std::vector<std::string> expected;
        for (int level = LOG_EMERG; level <= LOG_DEBUG3; level++) {
            EXPECT_EQ(logLevelPasses(level), level <= c.deepest) << "level " << level;
            const std::string text = std::string(c.what) + " " + std::to_string(level);
            nq_logmsg(level, "%s", text.c_str());
            if (logLevelPasses(level))
                expected.push_back(text);
        }
        const std::vector<std::string> all = messages();
        EXPECT_EQ(std::vector<std::string>(
                      all.begin() + static_cast<long>(std::min(before, all.size())), all.end()),
                  expected);
        EXPECT_FALSE(logLevelPasses(-1));
        EXPECT_FALSE(logLevelPasses(31));
    }
}

std::vector<std::string> gEventTexts;
void captureEvent(const char*, int, unsigned, const char* text) {
    gEventTexts.push_back(text);
}

TEST(Logger, NothingIsLoggedBeforeTheFirstOpen) {
    resetLogger_();
    TempDir dir;
    EnvVar host("VIRTUAL_HOSTNAME", "h1");
    // A program whose lines would reach the event log once a log is open.
    gEventTexts.clear();
    pfSetEventLogSink(captureEvent);
    pfSetProgramName("roq");
    resetEventSource_();
    {
        testutil::StderrCapture err;
        nq_logmsg(LOG_EMERG, "too early");
        nq_logmsg(LOG_ERR, "too early");
        EXPECT_EQ(err.text(), "");
    }
    EXPECT_TRUE(gEventTexts.empty());
    EXPECT_EQ(getLogMask_(), 0);
    EXPECT_STREQ(getLogPath_(), "");
    // The same line after an open does reach the event log: the check
    // above can fail.
    nq_openlog("roq", dir.path().c_str(), 0, "LOG_INFO");
    nq_logmsg(LOG_ERR, "in time");
    EXPECT_EQ(gEventTexts, std::vector<std::string>{"in time"});
    pfSetEventLogSink(nullptr);
    pfSetProgramName(nullptr);
    resetEventSource_();
    resetLogger_();
}

TEST_F(LogFixture, RepeatsAreSuppressedAndCounted) {
    pfClockSet(1000, 0);
    open();
    for (int i = 0; i < 5; i++) {
        nq_logmsg(LOG_ERR, "same");
        pfClockAdvance(1000);
    }
    nq_logmsg(LOG_ERR, "other");
    std::vector<std::string> lines = readLines(logPath());
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find("same"), std::string::npos);
    // The count line carries the time of the last copy (t = 1004), not now.
    char stamp[64];
    time_t last = 1004;
    struct tm tm;
    localtime_r(&last, &tm);
    strftime(stamp, sizeof stamp, "%b %e %H:%M:%S %Y", &tm);
    EXPECT_EQ(lines[1].rfind(stamp, 0), 0u) << lines[1];
    EXPECT_NE(lines[1].find(" Last message repeated 4 time(s)."), std::string::npos);
    EXPECT_NE(lines[2].find("other"), std::string::npos);
}

TEST_F(LogFixture, ARepeatIsWrittenAgainAfterTenMinutes) {
    pfClockSet(1000, 0);
    open();
    // Once a second for twenty minutes: written at 0 s, 600 s and 1200 s.
    for (int i = 0; i <= 1200; i++) {
        nq_logmsg(LOG_ERR, "tick");
        pfClockAdvance(1000);
    }
    std::vector<std::string> msgs = messages();
    std::vector<std::string> expect = {"tick", "Last message repeated 599 time(s).", "tick",
                                       "Last message repeated 599 time(s).", "tick"};
    ASSERT_EQ(msgs.size(), expect.size());
    for (size_t i = 0; i < expect.size(); i++)
        EXPECT_NE(msgs[i].find(expect[i]), std::string::npos) << i << ": " << msgs[i];
}

TEST_F(LogFixture, ConversionsShowTheCallersErrors) {
    open();
    nqerrno = NQE_NO_MEM;
    errno = ENOENT;
    nq_logmsg(LOG_ERR, "m: %m");
    EXPECT_EQ(errno, ENOENT) << "the logger restores errno";
    errno = ENOENT;
    nq_logmsg(LOG_ERR, "M: %M");
    errno = EACCES;
    nq_logmsg(LOG_ERR, "N: %N");
    errno = EACCES;
    nq_logmsg(LOG_ERR, "k: %k");
    // %M wins; the %m after it is left to the C library, which shows errno.
    errno = ENOENT;
    nq_logmsg(LOG_ERR, "both: %M %m");
    // A literal percent sign is not a conversion.
    errno = ENOENT;
    nq_logmsg(LOG_ERR, "pct: 100%%m %m");
    std::vector<std::string> msgs = messages();
    ASSERT_EQ(msgs.size(), 6u);
    EXPECT_EQ(msgs[0], std::string("m: ") + strerror(ENOENT));
    EXPECT_EQ(msgs[1], "M: Memory allocation failed");
    EXPECT_EQ(msgs[2], std::string("N: error 13: ") + strerror(EACCES));
    EXPECT_EQ(msgs[3], std::string("k: error 13: ") + strerror(EACCES));
    EXPECT_EQ(msgs[4], std::string("both: Memory allocation failed ") + strerror(ENOENT));
    EXPECT_EQ(msgs[5], std::string("pct: 100%m ") + strerror(ENOENT));
}

const char* textWithPercents(int) {
    return "50%s done %d%n";
}

TEST_F(LogFixture, PercentInsideAnInsertedTextPrintsAsItself) {
    open();
    sysErrTextFn old = setSysErrTextHook_(textWithPercents);
    errno = EIO;
    nq_logmsg(LOG_ERR, "a %m b %s", "tail");
    errno = EIO;
    nq_logmsg(LOG_ERR, "c %N");
    setSysErrTextHook_(old);
    std::vector<std::string> msgs = messages();
    ASSERT_EQ(msgs.size(), 2u);
    EXPECT_EQ(msgs[0], "a 50%s done %d%n b tail");
    EXPECT_EQ(msgs[1], "c error 5: 50%s done %d%n");
}

TEST_F(LogFixture, ControlCharactersInATextCannotForgeALine) {
    open();
    struct Case {
        const char* text;
        const char* logged;
    };
    const Case cases[] = {
        {"eve\nMay  1 00:00:00 2024 1:1 2 3.4.0 forged",
         "eve\\nMay  1 00:00:00 2024 1:1 2 3.4.0 forged"},
        {"a\rb", "a\\rb"},
        {"\x1b[2Jc", "\\x1b[2Jc"},
        {"del\x7f", "del\\x7f"},
        {"tab\tstays", "tab\tstays"},
    };
    for (const Case& c : cases)
        nq_logmsg(LOG_WARNING, "user <%s> refused", c.text);
    // A line's own trailing line feed is not the caller's text.
    nq_logmsg(LOG_WARNING, "ends with a line feed\n");
    std::vector<std::string> msgs = messages();
    ASSERT_EQ(msgs.size(), std::size(cases) + 2);
    for (size_t i = 0; i < std::size(cases); i++)
        EXPECT_EQ(msgs[i], std::string("user <") + cases[i].logged + "> refused");
    EXPECT_EQ(msgs[std::size(cases)], "ends with a line feed");
    EXPECT_EQ(msgs[std::size(cases) + 1], "");
}

TEST_F(LogFixture, SocketErrorAboveHundredThousandUsesTheSocketTable) {
    open();
    errno = 100000 + 10061;
    nq_logmsg(LOG_ERR, "x %m");
    EXPECT_EQ(messages(), std::vector<std::string>{"x Connection refused"});
}

TEST_F(LogFixture, RotationShiftsNumberedFilesAtTheBound) {
    pfClockSet(5000, 0);
    open();
    setLogRotation_(1, 3);
    std::string base = dir.file("roq.log.h1.");
    testutil::writeFile(base + "1.txt", "one");
    testutil::writeFile(base + "2.txt", "two");
    testutil::writeFile(base + "3.txt", "three");
    // Exactly the bound: no rotation.
    testutil::writeFile(logPath(), std::string(1 << 20, 'x'));
    pfClockAdvance(2000);
    nq_logmsg(LOG_ERR, "at bound");
    EXPECT_EQ(readFile(base + "1.txt"), "one");
    // One byte more (the line just written made it so): rotates at the next
    // message at least a second later.
    pfClockAdvance(2000);
    nq_logmsg(LOG_ERR, "over bound");
    EXPECT_EQ(readFile(base + "3.txt"), "two");
    EXPECT_EQ(readFile(base + "2.txt"), "one");
    std::string first = readFile(base + "1.txt");
    EXPECT_EQ(first.compare(0, 1 << 20, std::string(1 << 20, 'x')), 0)
        << "the live file became number 1";
    EXPECT_NE(first.find("at bound"), std::string::npos);
    EXPECT_NE(first.find("over bound"), std::string::npos)
        << "the line goes through the handle already open";
    EXPECT_FALSE(testutil::exists(logPath()));
    // The next message starts a new live file.
    pfClockAdvance(2000);
    nq_logmsg(LOG_ERR, "fresh");
    EXPECT_EQ(messages(), std::vector<std::string>{"fresh"});
}

TEST_F(LogFixture, RotationChecksAtMostOnceASecond) {
    pfClockSet(5000, 0);
    open();
    setLogRotation_(1, 2);
    nq_logmsg(LOG_ERR, "first");  // runs the check at t = 5000
    testutil::writeFile(logPath(), std::string((1 << 20) + 10, 'x'));
    nq_logmsg(LOG_ERR, "same second");
    EXPECT_FALSE(testutil::exists(dir.file("roq.log.h1.1.txt")));
    pfClockAdvance(1000);
    nq_logmsg(LOG_ERR, "next second");
    EXPECT_TRUE(testutil::exists(dir.file("roq.log.h1.1.txt")));
}

TEST_F(LogFixture, RotationLimitsNeedBothPositive) {
    pfClockSet(5000, 0);
    open();
    setLogRotation_(1, 2);
    setLogRotation_(0, 5);  // ignored: the limits stay 1 and 2
    setLogRotation_(5, -1);
    char path[256], ident[16], d[1100];
    int size = 0, files = 0;
    getLogSettings_(path, sizeof path, ident, sizeof ident, d, sizeof d, &size, &files);
    EXPECT_EQ(size, 1);
    EXPECT_EQ(files, 2);
    EXPECT_STREQ(ident, "roq");
}

TEST_F(LogFixture, APlantedLinkIsNeverWritten) {
    open();
    std::string victim = dir.file("victim");
    testutil::writeFile(victim, "precious\n");
    chmod(victim.c_str(), 0600);
    struct Case {
        const char* name;
        bool hard;
    } cases[] = {{"symbolic", false}, {"hard", true}};
    for (const Case& c : cases) {
        unlink(logPath().c_str());
        if (c.hard)
            ASSERT_EQ(link(victim.c_str(), logPath().c_str()), 0);
        else
            ASSERT_EQ(symlink(victim.c_str(), logPath().c_str()), 0);
        nq_logmsg(LOG_ERR, "must not land in the victim");
        EXPECT_EQ(readFile(victim), "precious\n") << c.name;
        struct stat st;
        ASSERT_EQ(stat(victim.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
        EXPECT_EQ(getLogState_(), LOG_STATE_NONE) << c.name;
    }
    // Once the link is gone the next message recreates the file.
    unlink(logPath().c_str());
    nq_logmsg(LOG_ERR, "back");
    EXPECT_EQ(getLogState_(), LOG_STATE_FILE);
    EXPECT_EQ(messages(), std::vector<std::string>{"back"});
}

// The descriptors of this process open on the file now at path.
std::vector<int> holdersOf(const std::string& path) {
    std::vector<int> fds;
    struct stat want;
    if (stat(path.c_str(), &want) != 0)
        return fds;
    DIR* d = opendir("/proc/self/fd");
    if (d == nullptr)
        return fds;
    while (dirent* e = readdir(d)) {
        const int fd = atoi(e->d_name);
        struct stat st;
        if (e->d_name[0] != '.' && fd != dirfd(d) && fstat(fd, &st) == 0 &&
            st.st_dev == want.st_dev && st.st_ino == want.st_ino)
            fds.push_back(fd);
    }
    closedir(d);
    return fds;
}

TEST_F(LogFixture, TheFileStaysOpenUntilItsNameLeadsElsewhere) {
    open();
    nq_logmsg(LOG_ERR, "first");
    const std::vector<int> held = holdersOf(logPath());
    ASSERT_EQ(held.size(), 1u);
    for (int i = 0; i < 500; i++)
        nq_logmsg(LOG_ERR, "line %d", i);
    EXPECT_EQ(holdersOf(logPath()), held) << "one descriptor for every line";
    EXPECT_EQ(messages().size(), 501u);

    // Moved away: the next line starts a new file under the name.
    const std::string moved = dir.file("moved.txt");
    ASSERT_EQ(rename(logPath().c_str(), moved.c_str()), 0);
    nq_logmsg(LOG_ERR, "after the move");
    EXPECT_EQ(messages(), std::vector<std::string>{"after the move"});
    EXPECT_EQ(readFile(moved).find("after the move"), std::string::npos);
    EXPECT_TRUE(holdersOf(moved).empty()) << "the moved file is let go";

    // Removed: made again.
    ASSERT_EQ(unlink(logPath().c_str()), 0);
    nq_logmsg(LOG_ERR, "after the removal");
    EXPECT_EQ(messages(), std::vector<std::string>{"after the removal"});

    // The descriptor closed behind the logger's back and its number given to
    // another file: the line still goes to the log, and the other file keeps
    // its descriptor.
    const std::vector<int> now = holdersOf(logPath());
    ASSERT_EQ(now.size(), 1u);
    const std::string other = dir.file("other");
    int fd = ::open(other.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(dup2(fd, now[0]), now[0]);
    close(fd);
    nq_logmsg(LOG_ERR, "not elsewhere");
    EXPECT_EQ(readFile(other), "");
    EXPECT_EQ(messages().back(), "not elsewhere");
    struct stat st;
    EXPECT_EQ(fstat(now[0], &st), 0) << "another's descriptor is not closed";
    close(now[0]);
}

TEST_F(LogFixture, EightThreadsLeaveEveryLineWhole) {
    open();
    const int kThreads = 8, kLines = 300;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        threads.emplace_back([t] {
            std::string pad(200 + t * 50, static_cast<char>('a' + t));
            for (int i = 0; i < kLines; i++)
                nq_logmsg(LOG_ERR, "T%d-%d %s", t, i, pad.c_str());
        });
    }
    for (auto& th : threads)
        th.join();
    std::vector<std::string> msgs = messages();
    ASSERT_EQ(msgs.size(), static_cast<size_t>(kThreads * kLines));
    std::set<std::string> seen;
    for (const std::string& m : msgs) {
        int t = -1, i = -1;
        ASSERT_EQ(sscanf(m.c_str(), "T%d-%d", &t, &i), 2) << m;
        std::string expect = "T" + std::to_string(t) + "-" + std::to_string(i) + " " +
                             std::string(200 + t * 50, static_cast<char>('a' + t));
        EXPECT_EQ(m, expect);
        seen.insert(m);
    }
    EXPECT_EQ(seen.size(), msgs.size());
}

TEST(Logger, StandardErrorGetsTheFullLineWithSuppression) {
    EnvVar host("VIRTUAL_HOSTNAME", "h1");
    TempDir dir;
    std::string out = dir.file("stderr");
    int fd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    int saved = dup(STDERR_FILENO);
    dup2(fd, STDERR_FILENO);
    close(fd);
    pfClockSet(1000, 0);
    nq_openlog("roq", dir.path().c_str(), 1, "NOT_A_MASK");
    nq_logmsg(LOG_ERR, "x");
    nq_logmsg(LOG_ERR, "x");
    nq_logmsg(LOG_ERR, "y");
    dup2(saved, STDERR_FILENO);
    close(saved);
    std::vector<std::string> lines = readLines(out);
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_NE(lines[0].find(" 3 3.4.0 x"), std::string::npos);
    EXPECT_NE(lines[1].find("Last message repeated 1 time(s)."), std::string::npos);
    EXPECT_NE(lines[2].find(" 3 3.4.0 y"), std::string::npos);
    // No file was touched and the invalid mask's message was never logged.
    EXPECT_FALSE(testutil::exists(dir.file("roq.log.h1.txt")));
}

// The terminal's copy of a foreground daemon's log folds a run of one text
// as the file does: a sender that repeats a refusal floods neither.
TEST_F(LogFixture, TheTerminalCopyFoldsRepeatsAsTheFileDoes) {
    pfClockSet(1000, 0);
    open();
    setLogStderrEcho_(LOG_WARNING);
    std::string echoed;
    {
        testutil::StderrCapture err;
        for (int i = 0; i < 1000; i++)
            nq_logmsg(LOG_WARNING, "refused");
        nq_logmsg(LOG_INFO, "not echoed");
        nq_logmsg(LOG_ERR, "other");
        pfClockAdvance(600 * 1000);
        nq_logmsg(LOG_ERR, "other");
        echoed = err.text();
    }
    setLogStderrEcho_(-1);
    EXPECT_EQ(echoed,
              "roq: refused\n"
              "roq: Last message repeated 999 time(s).\n"
              "roq: other\n"
              "roq: other\n");
    EXPECT_EQ(messages().size(), 5u);
}

// A log file that stops taking lines (its file system full) is said once on
// the terminal, and every later line tries again: once there is room, lines
// go in, and a second time the file fills is said again.  The full file
// system is a small tmpfs in a mount namespace of a child process.
TEST(Logger, AFullFileSystemIsSaidOnceAndRetried) {
    TempDir dir, outDir;
    const std::string logDir = dir.path(), err = outDir.file("stderr");
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const char* failed = unshare(CLONE_NEWNS) != 0 ? "unshare(CLONE_NEWNS)"
                             : mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0
                                 ? "a private mount of /"
                             : mount("tmpfs", logDir.c_str(), "tmpfs", 0, "size=16k") != 0
                                 ? "a tmpfs mount"
                                 : nullptr;
        if (failed != nullptr) {  // no mount namespace here
            testutil::writeFile(err, std::string(failed) + ": " + strerror(errno));
            _exit(10);
        }
        const int fd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        dup2(fd, STDERR_FILENO);
        setenv("VIRTUAL_HOSTNAME", "h1", 1);
        nq_openlog("roq", logDir.c_str(), 0, "LOG_INFO");
        const std::string filler(200, 'f');
        auto fill = [&] {
            for (int i = 0; i < 300; i++)
                nq_logmsg(LOG_INFO, "%d %s", i, filler.c_str());
        };
        auto said = [&] {
            const std::string text = readFile(err);
            int n = 0;
            for (size_t at = text.find("cannot write the log file"); at != std::string::npos;
                 at = text.find("cannot write the log file", at + 1))
                n++;
            return n;
        };
        fill();
        if (said() != 1)
            _exit(20 + said());
        if (truncate((logDir + "/roq.log.h1.txt").c_str(), 0) != 0)
            _exit(11);
        nq_logmsg(LOG_INFO, "room again");
        if (readFile(logDir + "/roq.log.h1.txt").find("room again") == std::string::npos)
            _exit(12);
        fill();
        _exit(said() == 2 ? 0 : 30 + said());
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    if (WEXITSTATUS(status) == 10)
        ROQ_SKIP_OR_FAIL() << "no mount namespace could be made: " << readFile(err);
    EXPECT_EQ(WEXITSTATUS(status), 0) << readFile(err);
}

TEST(LogMasks, NamesToMasks) {
    struct Case {
        const char* name;
        int mask;
        bool message;
    } cases[] = {
        {"LOG_EMERG", 0x1, false},
        {"LOG_ERR", 0xF, false},
        {"LOG_WARNING", 0x1F, false},
        {"LOG_INFO", 0x7F, false},
        {"LOG_DEBUG", 0xFF, false},
        {"LOG_DEBUG2", 0x3FF, false},
        {"LOG_DEBUG3", 0x7FF, false},
        {nullptr, 0x1F, false},
        {"LOG_TRACE", 0xFF, true},
        {"debug", 0x1F, true},
        {"log_err", 0x1F, true},
        // Misspelt, in lower case, empty: the start reads LOG_WARNING and
        // says why.
        {"LOG_INOF", 0x1F, true},
        {"log_info", 0x1F, true},
        {"", 0x1F, true},
    };
    for (const Case& c : cases) {
        const char* msg = nullptr;
        EXPECT_EQ(getLogMaskFromName_(c.name, &msg), c.mask) << (c.name ? c.name : "null");
        EXPECT_EQ(msg != nullptr, c.message) << (c.name ? c.name : "null");
    }
    EXPECT_EQ(isValidLogMaskName_("LOG_TRACE"), 0);
    EXPECT_EQ(isValidLogMaskName_("LOG_DEBUG1"), 1);
    EXPECT_EQ(isValidLogMaskName_(nullptr), 0);
    int level = -1;
    EXPECT_EQ(getLogLevelByName_("LOG_NOTICE", &level), 0);
    EXPECT_EQ(level, 5);
    EXPECT_EQ(getLogLevelByName_("LOG_TRACE", &level), -1);
    EXPECT_STREQ(getLogLevelName_(9), "LOG_DEBUG2");
    EXPECT_EQ(getLogLevelName_(11), nullptr);
}

TEST(LogMasks, InvalidNameNamesTheActiveParameterFile) {
    const char* msg = nullptr;
    getLogMaskFromName_("debug", &msg);
    ASSERT_NE(msg, nullptr);
    EXPECT_STREQ(msg,
                 "Invalid log mask debug defined in the zeb.conf file, system will default to "
                 "LOG_WARNING. To change the log mask, modify the ZEB_LOG_MASK setting in the "
                 "zeb.conf file.");
    zebEnabled = 0;
    getLogMaskFromName_("debug", &msg);
    EXPECT_NE(std::string(msg).find("the NQX_LOG_MASK setting in the nqx.conf file."),
              std::string::npos);
    const char* trace = nullptr;
    getLogMaskFromName_("LOG_TRACE", &trace);
    EXPECT_STREQ(trace,
                 "Roq not supported the log mask setting of LOG_TRACE. The log mask has now been "
                 "automatically set to LOG_DEBUG.");
}

TEST(DebugClasses, WordsSetBitsAndIndices) {
    struct Case {
        const char* classes;
        const char* level;
        unsigned mask;
        std::vector<int> indices;
        int debugLevel;
    } cases[] = {
        {"LC_TRACE LC2_TOPOLOGY LC_UNKNOWN", "3", 0x4, {3, 62}, 3},
        {"LC_TRACE", "3x", 0x4, {3}, 0},
        {"LC2_COMM", nullptr, 0x8, {4}, 0},
        {"LC_VOP", "1", 0x4000, {16}, 1},
        {"LC_MEMORY", "1", 0x4000, {17}, 1},
        {"LC2_DOCKER LC2_CONTAINER", "2", 0, {74}, 2},
        {"lc_trace LC_USER1 LC2_USER1", "0", 0, {39}, 0},
        {"LC_XDRVERSION LC_ADVRSV", nullptr, 0x90000000u, {35, 37}, 0},
        {"", "7", 0, {}, 7},
        {nullptr, nullptr, 0, {}, 0},
    };
    for (const Case& c : cases) {
        getLogClass_("LC_SCHED LC2_EAS", "9");  // previous state must not survive
        EXPECT_EQ(getLogClass_(c.classes, c.level), 0);
        EXPECT_EQ(getLogClassMask_(), c.mask) << (c.classes ? c.classes : "null");
        std::vector<int> on;
        for (int i = 0; i < 1024; i++)
            if (logClass2[i] == '1')
                on.push_back(i);
            else
                EXPECT_EQ(logClass2[i], 0);
        EXPECT_EQ(on, c.indices) << (c.classes ? c.classes : "null");
        EXPECT_EQ(logDebugLevel, c.debugLevel) << (c.classes ? c.classes : "null");
    }
}

TEST(LoggerHelpers, CommandLineIsCutAt127) {
    std::string longArg(200, 'z');
    char* argv[] = {const_cast<char*>("roq"), const_cast<char*>("-d"),
                    const_cast<char*>("/etc/roq"), longArg.data(), nullptr};
    EXPECT_STREQ(cmdLineToString_(3, argv), "roq -d /etc/roq");
    EXPECT_EQ(strlen(cmdLineToString_(4, argv)), 127u);
}

}  // namespace
