// Opening the log: names, idents, modes, owners, planted links and the
// fall-back to the temporary directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/testutil.h"
#include "util/logger.h"

using testutil::EnvVar;
using testutil::TempDir;

namespace {

mode_t modeOf(const std::string& path) {
    struct stat st;
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

TEST(LogOpen, FileNameFromIdentDirectoryAndHost) {
    struct Case {
        const char* ident;
        const char* host;
        const char* file;
    } cases[] = {
        {"c:\\tools\\roq.exe", "H", "roq.log.H.txt"},
        {"/usr/sbin/roq", "H", "roq.log.H.txt"},
        {"ROQ.EXE", "H", "ROQ.log.H.txt"},
        {"roq", "a:b", "roq.log.a.b.txt"},
        {"roq", "a:b:c", "roq.log.a.b:c.txt"},
        {"x:prog.Exe", "node1", "prog.log.node1.txt"},
        {"prog.exec", "node1", "prog.exec.log.node1.txt"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        EnvVar host("VIRTUAL_HOSTNAME", c.host);
        nq_openlog(c.ident, dir.path().c_str(), 0, "LOG_INFO");
        EXPECT_EQ(getLogState_(), LOG_STATE_FILE) << c.ident;
        EXPECT_EQ(std::string(getLogPath_()), dir.file(c.file)) << c.ident;
        EXPECT_TRUE(testutil::exists(dir.file(c.file))) << c.ident;
    }
}

TEST(LogOpen, NewFilesAreNotWorldWritable) {
    EnvVar host("VIRTUAL_HOSTNAME", "h");
    mode_t old = umask(0);
    struct Case {
        const char* ident;
        const char* mask;
        mode_t mode;
    } cases[] = {
        {"roq", "LOG_INFO", 0644},
        {"roq", "LOG_DEBUG1", 0644},
        {"rxd", "LOG_INFO", 0664},
    };
    for (const Case& c : cases) {
        TempDir dir;
        nq_openlog(c.ident, dir.path().c_str(), 0, c.mask);
        EXPECT_EQ(modeOf(getLogPath_()), c.mode) << c.ident << " " << c.mask;
    }
    umask(old);
}

TEST(LogOpen, NewFileGetsTheParameterFileOwner) {
    TempDir conf, dir;
    EnvVar host("VIRTUAL_HOSTNAME", "h");
    EnvVar env("NQX_ENVDIR", conf.path().c_str());
    EnvVar zeb("ZEB_CONFDIR", conf.path().c_str());
    testutil::writeFile(conf.file("nqx.conf"), "NQX_LOGDIR=/x\n");
    ASSERT_EQ(chown(conf.file("nqx.conf").c_str(), 65534, 65534), 0);
    int uid = -1, gid = -1;
    ASSERT_EQ(getLogFileOwner_(&uid, &gid), 0);
    EXPECT_EQ(uid, 65534);
    nq_openlog("roq", dir.path().c_str(), 0, "LOG_INFO");
    struct stat st;
    ASSERT_EQ(stat(getLogPath_(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    // zeb.conf, when present, is the parameter file that counts.
    testutil::writeFile(conf.file("zeb.conf"), "ZEB_LOGDIR=/x\n");
    ASSERT_EQ(getLogFileOwner_(&uid, &gid), 0);
    EXPECT_EQ(uid, 0);
}

// How often standard error named path as an unusable log file.
int unusableCount(testutil::StderrCapture& err, const std::string& path, const std::string& why) {
    std::string needle = "cannot use the log file " + path + ": " + why;
    std::string all = err.text();
    int n = 0;
    for (size_t at = all.find(needle); at != std::string::npos; at = all.find(needle, at + 1))
        n++;
    return n;
}

// A directory every user may write to, as the shared temporary directory.
void makeShared(const TempDir& dir) {
    ASSERT_EQ(chmod(dir.path().c_str(), 01777), 0);
}

// A file another user left at path.
void plantForeign(const std::string& path) {
    testutil::writeFile(path, "planted\n");
    ASSERT_EQ(chown(path.c_str(), 65534, 65534), 0);
    ASSERT_EQ(chmod(path.c_str(), 0666), 0);
}

void expectUntouchedForeign(const std::string& path) {
    EXPECT_EQ(testutil::readFile(path), "planted\n");
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0666u);
}

TEST(LogOpen, ForeignFileInASharedDirectoryIsNeitherUsedNorChanged) {
    resetLogger_();
    EnvVar host("VIRTUAL_HOSTNAME", "h");
    TempDir shared;
    makeShared(shared);
    std::string path = shared.file("roq.log.h.txt");
    plantForeign(path);
    testutil::StderrCapture err;
    for (int i = 0; i < 2; i++) {
        nq_openlog("roq", shared.path().c_str(), 0, "LOG_INFO");
        EXPECT_EQ(getLogState_(), LOG_STATE_NONE);
        EXPECT_STREQ(getLogPath_(), "");
        nq_logmsg(LOG_ERR, "never in the planted file");
    }
    expectUntouchedForeign(path);
    EXPECT_EQ(unusableCount(err, path, "it belongs to another user"), 1) << err.text();
    resetLogger_();
}

TEST(LogOpen, ForeignFileInTheTemporaryFallBackIsNeitherUsedNorChanged) {
    resetLogger_();
    EnvVar host("VIRTUAL_HOSTNAME", "h");
    TempDir tmp, dir;
    makeShared(tmp);
    EnvVar tmpdir("TMPDIR", tmp.path().c_str());
    std::string path = tmp.file("roq.log.h");
    plantForeign(path);
    testutil::writeFile(dir.file("plain"), "");
    testutil::StderrCapture err;
    nq_openlog("roq", dir.file("plain/logs").c_str(), 0, "LOG_INFO");
    EXPECT_EQ(getLogState_(), LOG_STATE_NONE);
    nq_logmsg(LOG_ERR, "never in the planted file");
    expectUntouchedForeign(path);
    EXPECT_EQ(unusableCount(err, path, "it belongs to another user"), 1) << err.text();
    resetLogger_();
}

// Our own log in a shared directory keeps working and stays ours (only the
// parameter file's group is given); a file swapped in between two lines is
// refused and reported.
TEST(LogOpen, OwnFileInASharedDirectoryStaysOursAndASwapIsRefused) {
    resetLogger_();
    TempDir conf, shared;
    makeShared(shared);
    EnvVar host("VIRTUAL_HOSTNAME", "h");
    EnvVar env("NQX_ENVDIR", conf.path().c_str());
    EnvVar zeb("ZEB_CONFDIR", conf.path().c_str());
    testutil::writeFile(conf.file("nqx.conf"), "NQX_LOGDIR=/x\n");
    ASSERT_EQ(chown(conf.file("nqx.conf").c_str(), 65534, 65534), 0);
    nq_openlog("roq", shared.path().c_str(), 0, "LOG_INFO");
    ASSERT_EQ(getLogState_(), LOG_STATE_FILE);
    std::string path = shared.file("roq.log.h.txt");
    ASSERT_EQ(std::string(getLogPath_()), path);
    nq_logmsg(LOG_ERR, "first line");
    nq_logmsg(LOG_ERR, "second line");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, geteuid());
    EXPECT_EQ(st.st_gid, 65534u);
    std::string text = testutil::readFile(path);
    EXPECT_NE(text.find("second line"), std::string::npos) << text;

    ASSERT_EQ(unlink(path.c_str()), 0);
    plantForeign(path);
    testutil::StderrCapture err;
    nq_logmsg(LOG_ERR, "never in the planted file");
    nq_logmsg(LOG_ERR, "nor this one");
    expectUntouchedForeign(path);
    EXPECT_EQ(unusableCount(err, path, "it belongs to another user"), 1) << err.text();
    resetLogger_();
}

TEST(LogOpen, PlantedLinkAtOpenIsLeftUntouched) {
    EnvVar host("VIRTUAL_HOSTNAME", "h");
    for (bool hard : {false, true}) {
        testutil::StderrCapture err;
        TempDir dir;
        std::string victim = dir.file("victim");
        testutil::writeFile(victim, "keep\n");
        chmod(victim.c_str(), 0600);
        std::string path = dir.file("roq.log.h.txt");
        if (hard)
            ASSERT_EQ(link(victim.c_str(), path.c_str()), 0);
        else
            ASSERT_EQ(symlink(victim.c_str(), path.c_str()), 0);
        nq_openlog("roq", dir.path().c_str(), 0, "LOG_DEBUG1");
        EXPECT_EQ(getLogState_(), LOG_STATE_NONE) << hard;
        EXPECT_STREQ(getLogPath_(), "") << hard;
        nq_logmsg(LOG_ERR, "nothing reaches the victim");
        EXPECT_EQ(testutil::readFile(victim), "keep\n") << hard;
        EXPECT_EQ(modeOf(victim), 0600u) << hard;
        // Not a silent loss: the path is named.
        EXPECT_EQ(
            unusableCount(err, path, hard ? "it has more than one name" : "it is a symbolic link"),
            1)
            << err.text();
    }
}

TEST(LogOpen, UnusableDirectoryFallsBackToTheTemporaryDirectory) {
    TempDir tmp, dir;
    EnvVar tmpdir("TMPDIR", tmp.path().c_str());
    EnvVar host("VIRTUAL_HOSTNAME", "h");
    // A directory path through a regular file: open fails with ENOTDIR.
    testutil::writeFile(dir.file("plain"), "");
    nq_openlog("roq", dir.file("plain/logs").c_str(), 0, "LOG_INFO");
    EXPECT_EQ(getLogState_(), LOG_STATE_FILE);
    EXPECT_EQ(std::string(getLogPath_()), tmp.file("roq.log.h"));
    nq_logmsg(LOG_ERR, "in the fall-back");
    EXPECT_NE(testutil::readFile(tmp.file("roq.log.h")).find("in the fall-back"),
              std::string::npos);
    EXPECT_EQ(modeOf(tmp.file("roq.log.h")), 0644u);
}

// A log directory that is not there: every open of the process (the
// start opens the log more than once) takes the same file in the temporary
// directory, the one an earlier open made, and each line reaches it.
TEST(LogOpen, AMissingDirectoryFallsBackToOneFileAtEveryOpen) {
    resetLogger_();
    TempDir tmp, dir;
    EnvVar tmpdir("TMPDIR", tmp.path().c_str());
    EnvVar host("VIRTUAL_HOSTNAME", "h");
    setLogFallbackDir_(tmp.path().c_str());
    const std::string fallback = tmp.file("roq.log.h.txt");
    for (const char* line : {"after the first open", "after the second open"}) {
        SCOPED_TRACE(line);
        testutil::StderrCapture err;
        nq_openlog("roq", dir.file("nosuch").c_str(), 0, "LOG_INFO");
        EXPECT_EQ(getLogState_(), LOG_STATE_FILE);
        EXPECT_EQ(std::string(getLogPath_()), fallback);
        nq_logmsg(LOG_ERR, "%s", line);
        EXPECT_NE(testutil::readFile(fallback).find(line), std::string::npos);
        EXPECT_EQ(err.text().find("cannot use the log file"), std::string::npos) << err.text();
    }
    EXPECT_NE(testutil::readFile(fallback).find("after the first open"), std::string::npos);
    EXPECT_EQ(modeOf(fallback), 0644u);
    resetLogger_();
}

TEST(LogOpen, EmptyDirectoryUsesTheTemporaryDirectory) {
    TempDir tmp;
    EnvVar tmpdir("TMPDIR", tmp.path().c_str());
    EnvVar host("VIRTUAL_HOSTNAME", "h");
    nq_openlog("roq", "", 0, "LOG_INFO");
    EXPECT_EQ(std::string(getLogPath_()), tmp.file("roq.log.h.txt"));
}

TEST(LogOpen, OverlongDirectoryIsRefused) {
    EnvVar host("VIRTUAL_HOSTNAME", "h");
    std::string longDir(1025, 'd');
    nq_openlog("roq", longDir.c_str(), 0, "LOG_INFO");
    EXPECT_EQ(getLogState_(), LOG_STATE_NONE);
    EXPECT_STREQ(getLogPath_(), "");
    EXPECT_EQ(getLogMask_(), 0) << "the mask is not computed";
}

TEST(LogOpen, MaskMessageIsLoggedOnceTheFileIsUsable) {
    TempDir dir;
    EnvVar host("VIRTUAL_HOSTNAME", "h");
    nq_openlog("roq", dir.path().c_str(), 0, "LOG_TRACE");
    EXPECT_EQ(getLogMask_(), 0xFF);
    std::string text = testutil::readFile(dir.file("roq.log.h.txt"));
    EXPECT_NE(text.find(" 3 3.4.0 Roq not supported the log mask setting of LOG_TRACE."),
              std::string::npos)
        << text;
}

TEST(LogOpen, ReopenMovesToTheNewDirectory) {
    TempDir a, b;
    EnvVar host("VIRTUAL_HOSTNAME", "h");
    nq_openlog("roq", a.path().c_str(), 0, "LOG_INFO");
    nq_logmsg(LOG_ERR, "first");
    nq_openlog("roq", b.path().c_str(), 0, "LOG_INFO");
    nq_logmsg(LOG_ERR, "second");
    EXPECT_EQ(testutil::readLines(a.file("roq.log.h.txt")).size(), 1u);
    EXPECT_NE(testutil::readFile(b.file("roq.log.h.txt")).find("second"), std::string::npos);
}

}  // namespace
