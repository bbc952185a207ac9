// The password file and its table: records as they are found in real
// files, the change test, the saves that fail and keep the old file, and
// two writers that keep each other's changes.
#include "cred/passwdtab.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <future>
#include <string>
#include <thread>
#include <utility>

#include "cred/aesconf.h"
#include "tests/support/testutil.h"
#include "util/errors.h"
#include "util/params.h"

namespace {

// One record: name and text NUL-padded, an optional line feed at the end.
std::string tabRec(const std::string& name, const std::string& text, bool lf = false) {
    std::string r(128, '\0');
    r.replace(0, name.size(), name);
    r.replace(64, text.size(), text);
    if (lf)
        r[127] = '\n';
    return r;
}

std::string takeText(char* p) {
    std::string s = p != nullptr ? std::string(p) : std::string("(null)");
    free(p);
    return s;
}

// The text as the requests hand it over: a zero-filled 64-byte block.
std::string block(const std::string& text) {
    std::string b(64, '\0');
    b.replace(0, text.size(), text);
    return b;
}

class PasswdTable : public ::testing::Test {
  protected:
    void SetUp() override {
        resetConfEnv_();
        resetPasswordTable_();
        testutil::setParam(NQP_NQX_PASSWD_DIR, dir_.path().c_str());
    }
    void TearDown() override {
        resetPasswordTable_();
        resetConfEnv_();
    }
    std::string file() const { return dir_.file("passwd.nqxuser"); }
    void write(const std::string& content) { testutil::writeFile(file(), content); }
    std::string content() const { return testutil::readFile(file()); }
    testutil::TempDir dir_;
};

TEST_F(PasswdTable, RecordsAsFound) {
    const std::string text64(64, '5');
    write(tabRec("CORP\\Alice", "aaaa") + tabRec("bob", "bbbb", true) +
          tabRec("corp\\ALICE", "AAAA") + tabRec("carol", text64) + std::string(100, 'x'));
    struct Case {
        const char* name;
        const char* table;   // getPassFromTab
        const char* direct;  // getNQXUserPass_
    } cases[] = {
        {"corp\\alice", "AAAA", "aaaa"},  // the table keeps the later, the reader the earlier
        {"BOB", "bbbb", "bbbb"},          // the line feed at the end is not text
        {"carol", text64.c_str(), text64.c_str()},
        {"xxxx", "(null)", ""},  // the trailing piece is not a record
        {"dave", "(null)", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(takeText(getPassFromTab(c.name)), c.table) << c.name;
        EXPECT_EQ(takeText(getNQXUserPass_(c.name)), c.direct) << c.name;
    }
    EXPECT_EQ(getPassFromTab("dave"), nullptr);
    EXPECT_EQ(nqerrno, NQE_UNKNOWN_PASSWD_USER);

    // Saved from the table: lower-case names, whole records only.
    ASSERT_EQ(savePassword(), 0);
    const std::string saved = content();
    EXPECT_EQ(saved.size(), 3 * 128u);
    EXPECT_NE(saved.find(tabRec("corp\\alice", "AAAA")), std::string::npos);
    EXPECT_NE(saved.find(tabRec("bob", "bbbb", true)), std::string::npos);
    EXPECT_NE(saved.find(tabRec("carol", text64)), std::string::npos);
}

TEST_F(PasswdTable, MissingFileAndMissingDirectory) {
    EXPECT_EQ(loadPassword(), 0);
    EXPECT_EQ(passwdLoadTime, 0);
    EXPECT_EQ(getPassFromTab("alice"), nullptr);
    EXPECT_EQ(nqerrno, NQE_UNKNOWN_PASSWD_USER);
    EXPECT_EQ(getNQXUserPass_("alice"), nullptr);
    EXPECT_EQ(removePassFromTab("alice"), -1);
    EXPECT_EQ(nqerrno, NQE_UNKNOWN_PASSWD_USER);
    // The file appears: the next miss reads it.
    write(tabRec("alice", "t1"));
    EXPECT_EQ(takeText(getPassFromTab("alice")), "t1");

    resetPasswordTable_();
    resetConfEnv_();
    EXPECT_EQ(savePassword(), NQE_BAD_ENV);  // before any load
    EXPECT_EQ(loadPassword(), -1);
    EXPECT_EQ(nqerrno, NQE_BAD_ENV);
    EXPECT_EQ(getPassFromTab("alice"), nullptr);
    EXPECT_EQ(nqerrno, NQE_NO_FILE);
}

TEST_F(PasswdTable, SearchOrderOfTheDirectory) {
    testutil::TempDir zeb, conf;
    testutil::writeFile(zeb.file("passwd.nqxuser"), tabRec("u", "zeb"));
    testutil::writeFile(conf.file("passwd.nqxuser"), tabRec("u", "conf"));
    write(tabRec("u", "passwd"));
    testutil::setParam(NQP_ZEB_NQX_CONFDIR, zeb.path().c_str());
    testutil::setParam(NQP_NQX_CONFDIR, conf.path().c_str());
    EXPECT_EQ(takeText(getNQXUserPass_("u")), "passwd");
    testutil::setParam(NQP_NQX_PASSWD_DIR, nullptr);
    EXPECT_EQ(takeText(getNQXUserPass_("u")), "zeb");
    EXPECT_EQ(takeText(getPassFromTab("u")), "zeb");
    testutil::setParam(NQP_ZEB_NQX_CONFDIR, nullptr);
    EXPECT_EQ(takeText(getNQXUserPass_("u")), "conf");
}

TEST_F(PasswdTable, StoreRemoveSave) {
    write(tabRec("bob", "bbbb"));
    const std::string text64(64, '7');
    ASSERT_EQ(setPassToTab("CORP\\Alice", block("t1").data()), 0);
    ASSERT_EQ(setPassToTab("carol", text64.data()), 0);
    ASSERT_EQ(setPassToTab("erin", block("").data()), 0);
    EXPECT_EQ(takeText(getPassFromTab("corp\\ALICE")), "t1");
    EXPECT_EQ(takeText(getPassFromTab("carol")), text64);
    EXPECT_EQ(takeText(getPassFromTab("erin")), "");  // an empty text is not a miss
    ASSERT_EQ(removePassFromTab("BOB"), 0);
    ASSERT_EQ(savePassword(), 0);
    const std::string saved = content();
    EXPECT_EQ(saved.size(), 3 * 128u);
    EXPECT_NE(saved.find(tabRec("corp\\alice", "t1")), std::string::npos);
    EXPECT_NE(saved.find(tabRec("carol", text64)), std::string::npos);
    EXPECT_EQ(saved.find("bob"), std::string::npos);
    struct stat st;
    ASSERT_EQ(stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_FALSE(testutil::exists(file() + ".tmp"));
    EXPECT_FALSE(testutil::exists(file() + ".bak"));
    // Names are cut at 63 characters.
    const std::string longName(70, 'n');
    ASSERT_EQ(setPassToTab(longName.c_str(), block("long").data()), 0);
    EXPECT_EQ(takeText(getPassFromTab(longName.substr(0, 63).c_str())), "long");
}

TEST_F(PasswdTable, OldFormatCopy) {
    testutil::setParam(NQP_NQX_USER_DOMAIN, "CORP");
    testutil::setParam(NQP_NQX_SAVE_OLD_FORMAT_PASSWD, "y");
    ASSERT_EQ(setPassToTab("CORP\\alice", block("t1").data()), 0);
    EXPECT_EQ(takeText(getPassFromTab("alice")), "t1");
    ASSERT_EQ(setPassToTab("CORP\\alice", block("t2").data()), 0);
    EXPECT_EQ(takeText(getPassFromTab("alice")), "t1");  // the copy keeps its text
    ASSERT_EQ(setPassToTab("OTHER\\bob", block("t3").data()), 0);
    EXPECT_EQ(getPassFromTab("bob"), nullptr);  // a domain not listed stays
    ASSERT_EQ(removePassFromTab("corp\\alice"), 0);
    EXPECT_EQ(takeText(getPassFromTab("alice")), "t1");
}

TEST_F(PasswdTable, ChangeSeenWithinTheSameSecond) {
    write(tabRec("alice", "t1"));
    ASSERT_EQ(loadPassword(), 0);
    EXPECT_EQ(passwdFileUnchanged(), 1);
    struct stat before;
    ASSERT_EQ(stat(file().c_str(), &before), 0);
    // Another writer replaces the file with one of the same size, and puts
    // back a modification time in the same second.
    testutil::writeFile(file() + ".new", tabRec("alice", "t2"));
    ASSERT_EQ(rename((file() + ".new").c_str(), file().c_str()), 0);
    struct timespec times[2] = {before.st_atim, before.st_mtim};
    times[1].tv_nsec = (times[1].tv_nsec + 1) % 1000000000;
    ASSERT_EQ(utimensat(AT_FDCWD, file().c_str(), times, 0), 0);
    EXPECT_EQ(passwdFileUnchanged(), 0);
    EXPECT_EQ(takeText(getPassFromTab("alice")), "t2");
    EXPECT_EQ(passwdFileUnchanged(), 1);
}

TEST_F(PasswdTable, SaveKeepsTheOtherWritersChange) {
    write(tabRec("alice", "t1"));
    ASSERT_EQ(loadPassword(), 0);
    ASSERT_EQ(setPassToTab("bob", block("t2").data()), 0);
    ASSERT_EQ(removePassFromTab("alice"), 0);
    // The password service writes between the table's store and its save.
    {
        passwdFileLock lock;
        ASSERT_EQ(replacePasswdFile(file(), tabRec("alice", "t1") + tabRec("carol", "t3", true)),
                  0);
    }
    ASSERT_EQ(savePassword(), 0);
    const std::string saved = content();
    EXPECT_EQ(saved.size(), 2 * 128u);
    EXPECT_NE(saved.find(tabRec("bob", "t2")), std::string::npos);
    EXPECT_NE(saved.find(tabRec("carol", "t3", true)), std::string::npos);
    EXPECT_EQ(saved.find("alice"), std::string::npos);
    EXPECT_EQ(passwdFileUnchanged(), 1);
}

// Another daemon holds the file's lock (here a child process), and a
// writer of this process waits for it: the table's readers, the main
// loop's look-ups and reloads, are answered all the same.
TEST_F(PasswdTable, ReadersDoNotWaitForAWriterThatWaitsForAnotherDaemon) {
    write(tabRec("alice", "t1"));
    int ready[2], release[2];
    ASSERT_EQ(pipe(ready), 0);
    ASSERT_EQ(pipe(release), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const int fd = open(dir_.path().c_str(), O_RDONLY | O_DIRECTORY);
        char c = 0;
        if (fd < 0 || flock(fd, LOCK_EX) != 0 || ::write(ready[1], "x", 1) != 1)
            _exit(1);
        _exit(read(release[0], &c, 1) == 1 ? 0 : 2);
    }
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    std::atomic<bool> writing{false}, wrote{false};
    std::thread writer([&] {
        writing = true;
        passwdFileLock lock;
        wrote = true;
    });
    while (!writing)
        std::this_thread::yield();
    auto reads = std::async(std::launch::async, [] {
        const int loaded = loadPassword();
        return std::make_pair(loaded, takeText(getPassFromTab("alice")));
    });
    const bool answered = reads.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    EXPECT_FALSE(wrote.load());
    ASSERT_EQ(::write(release[1], "x", 1), 1);
    writer.join();
    EXPECT_TRUE(answered);
    const auto got = reads.get();
    EXPECT_EQ(got.first, 0);
    EXPECT_EQ(got.second, "t1");
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_EQ(status, 0);
    for (int fd : {ready[0], ready[1], release[0], release[1]})
        close(fd);
}

TEST_F(PasswdTable, FailedSavesKeepTheOldFile) {
    const std::string old = tabRec("alice", "t1");
    struct Case {
        const char* why;
        void (*breakIt)(const std::string& file);
        int expect;
    } cases[] = {
        {"a directory at the temporary file's name",
         [](const std::string& f) { mkdir((f + ".tmp").c_str(), 0700); }, NQE_NO_FILE},
        {"a symbolic link at the temporary file's name",
         [](const std::string& f) {
             if (symlink("/nonexistent/target", (f + ".tmp").c_str()) != 0)
                 abort();
         },
         0},  // removed first: the save goes on
        {"a leftover backup (a save killed between its steps)",
         [](const std::string& f) { testutil::writeFile(f + ".bak", "x"); }, 0},
    };
    for (const auto& c : cases) {
        write(old);
        resetPasswordTable_();
        ASSERT_EQ(loadPassword(), 0);
        ASSERT_EQ(setPassToTab("bob", block("t2").data()), 0);
        c.breakIt(file());
        EXPECT_EQ(savePassword(), c.expect) << c.why;
        if (c.expect != 0) {
            EXPECT_EQ(content(), old) << c.why;
            EXPECT_EQ(nqerrno, c.expect);
        } else {
            EXPECT_NE(content().find(tabRec("bob", "t2")), std::string::npos) << c.why;
            EXPECT_NE(access((file() + ".bak").c_str(), F_OK), 0) << c.why;
            EXPECT_NE(access((file() + ".tmp").c_str(), F_OK), 0) << c.why;
        }
        rmdir((file() + ".tmp").c_str());
        unlink((file() + ".tmp").c_str());
        unlink((file() + ".bak").c_str());
    }
}

// Runs body in a child process with a mount namespace of its own; the
// child's exit code is body's result.
int inMountNamespace(int (*body)(const std::string& dir), const std::string& dir) {
    const pid_t pid = fork();
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr))
            _exit(100);
        _exit(body(dir));
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 101;
}

TEST_F(PasswdTable, SavesOnReadOnlyAndFullFileSystems) {
    write(tabRec("alice", "t1"));
    // A read-only bind mount of the directory.
    EXPECT_EQ(inMountNamespace(
                  [](const std::string& d) {
                      if (mount(d.c_str(), d.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                          mount(nullptr, d.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY,
                                nullptr) != 0)
                          return 102;
                      if (loadPassword() != 0 || setPassToTab("bob", block("t2").data()) != 0)
                          return 103;
                      return savePassword();
                  },
                  dir_.path()),
              NQE_NO_FILE);
    EXPECT_EQ(content(), tabRec("alice", "t1"));
    // A tmpfs of one page holding the file: the new one cannot fit.
    EXPECT_EQ(
        inMountNamespace(
            [](const std::string& d) {
                if (mount("tmpfs", d.c_str(), "tmpfs", 0, "size=4k") != 0)
                    return 102;
                testutil::writeFile(d + "/passwd.nqxuser", tabRec("alice", "t1"));
                if (loadPassword() != 0)
                    return 103;
                for (int i = 0; i < 40; i++)
                    if (setPassToTab(("user" + std::to_string(i)).c_str(), block("t2").data()) != 0)
                        return 104;
                const int rc = savePassword();
                if (testutil::readFile(d + "/passwd.nqxuser") != tabRec("alice", "t1") ||
                    testutil::exists(d + "/passwd.nqxuser.tmp"))
                    return 105;
                return rc;
            },
            dir_.path()),
        NQE_NO_SPACE);
}

TEST_F(PasswdTable, StoredPasswordForTheUserToken) {
    char* text = encryptPassNQX("secret");
    write(tabRec("alice", text) + tabRec("bob", "") + tabRec("carol", "not a text"));
    free(text);
    struct Case {
        const char* user;
        int rc;
        const char* password;
    } cases[] = {{"ALICE", 0, "secret"},
                 {"bob", NQE_NO_PASSWD, ""},
                 {"carol", NQE_NO_PASSWD, ""},
                 {"dave", NQE_NO_PASSWD, ""}};
    for (const auto& c : cases) {
        std::string pw = "old";
        EXPECT_EQ(storedPasswordOf(c.user, &pw), c.rc) << c.user;
        EXPECT_EQ(pw, c.password) << c.user;
    }
}

TEST_F(PasswdTable, SecureFileIsNewAndPrivate) {
    const std::string path = dir_.file("new");
    FILE* f = secureFile(path.c_str());
    ASSERT_NE(f, nullptr);
    fclose(f);
    struct stat st;
    ASSERT_EQ(lstat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(secureFile(path.c_str()), nullptr);  // exists
    ASSERT_EQ(symlink(dir_.file("target").c_str(), dir_.file("link").c_str()), 0);
    EXPECT_EQ(secureFile(dir_.file("link").c_str()), nullptr);
    EXPECT_FALSE(testutil::exists(dir_.file("target")));
}

}  // namespace

// The password worker reads its own failure: the main thread setting the
// process's nqerrno between a worker's failed call and its read (here, in
// a fixed order) changes neither thread's error.
TEST_F(PasswdTable, EachThreadReadsItsOwnFailure) {
    struct Case {
        const char* why;
        int (*fail)(const std::string& file);  // the failing call's error
        int expect;
    } cases[] = {
        {"a save that cannot write its temporary file",
         [](const std::string& f) {
             if (setPassToTab("bob", block("t2").data()) != 0)
                 return -1;
             mkdir((f + ".tmp").c_str(), 0700);
             return savePassword();
         },
         NQE_NO_FILE},
        {"the removal of a user the table does not hold",
         [](const std::string&) { return removePassFromTab("nobody") == 0 ? 0 : -1; },
         NQE_UNKNOWN_PASSWD_USER},
    };
    for (const auto& c : cases) {
        write(tabRec("alice", "t1"));
        resetPasswordTable_();
        ASSERT_EQ(loadPassword(), 0);
        std::promise<void> failed, mainSet;
        int returned = 0, seen = 0;
        std::thread worker([&] {
            returned = c.fail(file());
            failed.set_value();
            mainSet.get_future().wait();
            seen = passwdTabError();
        });
        failed.get_future().wait();
        const int mainBefore = passwdTabError();
        nqerrno = 0;
        mainSet.set_value();
        worker.join();
        EXPECT_NE(returned, 0) << c.why;
        EXPECT_EQ(seen, c.expect) << c.why;
        EXPECT_EQ(passwdTabError(), mainBefore) << c.why;
        rmdir((file() + ".tmp").c_str());
    }
}
