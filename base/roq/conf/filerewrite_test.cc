// Crash-safe rewrites: a write that fails part-way leaves the old file whole
// and no temporary file behind; the file keeps its mode and owner; a link
// stays a link.
#include "util/filerewrite.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <ctime>
#include <string>
#include <vector>

#include "base/roq/conf/clstedit.h"
#include "base/roq/conf/paramrewrite.h"
#include "base/roq/conf/testsupport/filelimit.h"
#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"
#include "util/params.h"

namespace {

using testutil::dirEntries;
using testutil::readFile;
using testutil::setParam;
using testutil::withFileSizeLimit;
using testutil::writeFile;

TEST(RewriteFileSafely, AFailedWriteLeavesTheOldFileWhole) {
    testutil::TempDir dir;
    std::string path = dir.file("f");
    writeFile(path, "old text\n");
    std::string big(100000, 'x');
    int rc = withFileSizeLimit(4096, [&] {
        return rewriteFileSafely("test", path.c_str(), big, 1, nullptr) == -1 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(readFile(path), "old text\n");
    EXPECT_EQ(dirEntries(dir.path()).size(), 1u) << "the temporary file is removed";
}

// A rewrite killed before its rename leaves its temporary file; the next
// rewrite of the same file clears such files of its own user that nobody
// touched for a minute, and nothing else.
TEST(RewriteFileSafely, LeftoversOfKilledRewritesAreCleared) {
    testutil::TempDir dir;
    const std::string path = dir.file("f");
    writeFile(path, "old text\n");
    struct Entry {
        const char* name;
        bool old;   // untouched for an hour
        bool link;  // a symbolic link, not a file
        bool stays;
    } entries[] = {
        {".f.Ab12Cd", true, false, false}, {".f.Zz99zz", false, false, true},
        {".f.Ab12Cdx", true, false, true}, {".g.Ab12Cd", true, false, true},
        {".f.Qq11Qq", true, true, true},   {"f.Ab12Cd", true, false, true},
    };
    const std::string target = dir.file("elsewhere");
    writeFile(target, "kept\n");
    for (const Entry& e : entries) {
        const std::string p = dir.file(e.name);
        if (e.link)
            ASSERT_EQ(symlink(target.c_str(), p.c_str()), 0);
        else
            writeFile(p, "left\n");
        if (e.old) {
            struct timespec times[2] = {{time(nullptr) - 3600, 0}, {time(nullptr) - 3600, 0}};
            ASSERT_EQ(utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
        }
    }
    ASSERT_EQ(rewriteFileSafely("test", path.c_str(), "new text\n", 0, nullptr), 0);
    EXPECT_EQ(readFile(path), "new text\n");
    for (const Entry& e : entries) {
        struct stat st;
        EXPECT_EQ(lstat(dir.file(e.name).c_str(), &st) == 0, e.stays) << e.name;
    }
    EXPECT_EQ(readFile(target), "kept\n");
}

TEST(RewriteFileSafely, KeepsModeAndOwnerAndFollowsLinksWhenAsked) {
    testutil::TempDir dir, target;
    std::string real = target.file("real");
    writeFile(real, "one\n");
    ASSERT_EQ(chmod(real.c_str(), 0604), 0);
    ASSERT_EQ(chown(real.c_str(), 65534, 65534), 0);
    std::string link = dir.file("link");
    ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);

    ASSERT_EQ(rewriteFileSafely("test", link.c_str(), "two\n", 1, nullptr), 0);
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    EXPECT_EQ(readFile(real), "two\n");
    ASSERT_EQ(stat(real.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(dirEntries(target.path()).size(), 1u);

    // Not following: the link itself is replaced by a file.
    ASSERT_EQ(rewriteFileSafely("test", link.c_str(), "three\n", 0, nullptr), 0);
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(readFile(real), "two\n");
}

TEST(RewriteFileSafely, ANewFileTakesTheGivenModeAndAMissingDirectoryFails) {
    testutil::TempDir dir;
    testutil::LogCapture log;
    struct stat from = {};
    from.st_mode = S_IFREG | 0640;
    from.st_uid = geteuid();
    from.st_gid = getegid();
    ASSERT_EQ(rewriteFileSafely("test", dir.file("new").c_str(), "x", 0, &from), 0);
    struct stat st;
    ASSERT_EQ(stat(dir.file("new").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(rewriteFileSafely("test", dir.file("no/such").c_str(), "x", 0, nullptr), -1);
    EXPECT_TRUE(log.has("test: freopen(" + dir.file("no/such") + ") failed."));
}

TEST(RewriteFileSafely, EditsThatFailToWriteLeaveTheirTargetsAsTheyWere) {
    testutil::TempDir dir;
    setParam(NQP_NQX_CONFDIR, dir.path().c_str());
    std::string cluster = dir.file("nqx.cluster.c1");
    std::string text = "Begin ClusterAdmins\nAdministrators = a\nEnd ClusterAdmins\n";
    writeFile(cluster, text);
    ASSERT_EQ(beginClusterFileChange("c1"), 1);
    // The working copy grows past the limit: the end step cannot write.
    std::string grown = text + std::string(8000, '#') + "\n";
    writeFile(dir.file(".nqx.cluster.c1"), grown);
    EXPECT_EQ(withFileSizeLimit(4096, [] { return endClusterFileChange("c1"); }), 0);
    EXPECT_EQ(readFile(cluster), text);
    std::string many;
    for (int i = 0; i < 600; i++)
        many += "admin" + std::to_string(i) + " ";
    EXPECT_EQ(withFileSizeLimit(4096, [&] { return addAdminToClstFile("c1", many.c_str()); }), 0);
    EXPECT_EQ(readFile(cluster), text);
    EXPECT_EQ(dirEntries(dir.path()).size(), 3u) << "cluster file, working copy and backup only";
    resetParamTables_();
}

// Edits made under a capture are not on disk until the writer has put them
// there: reads see them at once (the newest text of each file), the job's
// result is 1 once the file holds them, and the edits of several jobs
// queued together land as one file.  A job whose file cannot be written is
// told so, and the file stays as it was; a step that needs the file waits
// for it.
TEST(FileWriter, CapturedEditsAreReadAtOnceAndOnDiskWhenTheJobIsDone) {
    // Captures defer the loop thread's edits alone.
    markLoopThread_();
    struct Unmark {
        ~Unmark() { markLoopThread_(true); }
    } unmark;
    testutil::TempDir dir;
    const std::string path = dir.file("f");
    writeFile(path, "a\n");
    std::vector<uint64_t> tickets;
    std::vector<std::string> stepsRun;
    for (const char* line : {"b\n", "c\n", "d\n"}) {
        fileEditCapture edits;
        std::string text;
        ASSERT_EQ(readWholeFile("test", path.c_str(), &text, 0), 0);
        ASSERT_EQ(rewriteFileSafely("test", path.c_str(), text + line, 1, nullptr), 0);
        struct stat st;
        ASSERT_EQ(statPendingFile(path.c_str(), &st, 0), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(text.size() + 2));
        afterFileWrite([&stepsRun, path, line] { stepsRun.push_back(line + readFile(path)); });
        tickets.push_back(edits.commit());
        ASSERT_NE(tickets.back(), 0u);
    }
    fileWriterFlush();
    EXPECT_EQ(readFile(path), "a\nb\nc\nd\n");
    for (uint64_t t : tickets)
        EXPECT_EQ(fileWriterTake(t), 1);
    // Each step ran once its job's result was taken, the file on disk.
    ASSERT_EQ(stepsRun.size(), 3u);
    EXPECT_EQ(stepsRun[0], "b\na\nb\nc\nd\n");
    EXPECT_EQ(fileWriterOutstanding(), 0);

    // A directory gone before the writer came to it: the job fails, and
    // its step never runs.
    const std::string sub = dir.file("sub");
    ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
    const std::string lost = sub + "/g";
    testutil::LogCapture log;
    uint64_t failed = 0;
    bool stepRan = false;
    {
        fileEditCapture edits;
        ASSERT_EQ(rewriteFileSafely("test", lost.c_str(), "x\n", 0, nullptr), 0);
        afterFileWrite([&stepRan] { stepRan = true; });
        ASSERT_EQ(rmdir(sub.c_str()), 0);
        failed = edits.commit();
    }
    fileWriterFlush();
    EXPECT_EQ(fileWriterTake(failed), 0);
    EXPECT_FALSE(stepRan);
    struct stat st;
    EXPECT_NE(stat(lost.c_str(), &st), 0);

    // Nothing rewritten: no job, and a step runs at once.
    {
        fileEditCapture none;
        stepRan = false;
        afterFileWrite([&stepRan] { stepRan = true; });
        EXPECT_EQ(none.commit(), 0u);
        EXPECT_TRUE(stepRan);
    }

    // Off the loop thread a capture is none: the edit is on disk at once.
    markLoopThread_(true);
    {
        fileEditCapture elsewhere;
        ASSERT_EQ(rewriteFileSafely("test", path.c_str(), "z\n", 1, nullptr), 0);
        EXPECT_EQ(readFile(path), "z\n");
        EXPECT_EQ(elsewhere.commit(), 0u);
    }
}

// Lines added under captures, as a wave of joins adds them to the host
// cache file: each edit sees those before it, one dropped adds nothing, and
// the file ends as rewrites of the same edits would leave it, whether the
// writer had taken the text an edit adds to or not.  A missing file starts
// with the text given for an empty one, a last line cut short is ended.
TEST(FileWriter, AppendsUnderCapturesEndAsRewritesWould) {
    markLoopThread_();
    struct Restore {
        ~Restore() {
            markLoopThread_(true);
            setFileWriterGapMs_(100);
        }
    } restore;
    // Edits made within the gap queue up behind the first batch.
    setFileWriterGapMs_(200);
    testutil::TempDir dir;
    const std::string path = dir.file("f");
    const std::string missing = dir.file("new");
    writeFile(path, "a");
    std::string expect = "a";
    std::vector<uint64_t> tickets;
    for (int i = 0; i < 20; i++) {
        const std::string line = "l" + std::to_string(i) + "\n";
        fileEditCapture edits;
        ASSERT_EQ(appendFileSafely("test", path.c_str(), line, "H\n", 1, nullptr), 0);
        if (i == 5)
            continue;  // dropped uncommitted
        if (i == 10) {
            // A rewrite after an append in one capture, then an append.
            ASSERT_EQ(rewriteFileSafely("test", path.c_str(), "R\n", 1, nullptr), 0);
            ASSERT_EQ(appendFileSafely("test", path.c_str(), line, "H\n", 1, nullptr), 0);
            expect = "R\n" + line;
        } else {
            expect += (expect.back() != '\n' ? "\n" : "") + line;
        }
        std::string seen;
        ASSERT_EQ(readWholeFile("test", path.c_str(), &seen, 0), 0);
        EXPECT_EQ(seen, expect) << i;
        struct stat st;
        ASSERT_EQ(statPendingFile(path.c_str(), &st, 0), 0);
        EXPECT_EQ(st.st_size, static_cast<off_t>(expect.size())) << i;
        tickets.push_back(edits.commit());
        ASSERT_NE(tickets.back(), 0u);
        // Once on disk, the next edit reads the file itself.
        if (i == 15)
            fileWriterFlush();
    }
    {
        fileEditCapture edits;
        ASSERT_EQ(appendFileSafely("test", missing.c_str(), "x\n", "H\n", 1, nullptr), 0);
        tickets.push_back(edits.commit());
    }
    fileWriterFlush();
    EXPECT_EQ(readFile(path), expect);
    EXPECT_EQ(readFile(missing), "H\nx\n");
    for (uint64_t t : tickets)
        EXPECT_EQ(fileWriterTake(t), 1);

    // Off the loop thread the line is on disk at once.
    markLoopThread_(true);
    ASSERT_EQ(appendFileSafely("test", missing.c_str(), "y\n", "H\n", 1, nullptr), 0);
    EXPECT_EQ(readFile(missing), "H\nx\ny\n");
}

// A rewrite reached from the loop thread outside a capture is a fault the
// gate reports (test builds abort; here it is counted), and is done all
// the same; under a capture it is the writer's.
TEST(FileWriter, TheLoopThreadsOwnRewritesAreCaughtByTheGate) {
    testutil::TempDir dir;
    const std::string path = dir.file("f");
    testutil::LogCapture log;
    const bool aborted = setLoopRewriteAborts_(false);
    markLoopThread_();
    const int before = fileWriterLoopRewrites_();
    EXPECT_EQ(rewriteFileSafely("test", path.c_str(), "x\n", 0, nullptr), 0);
    EXPECT_EQ(fileWriterLoopRewrites_(), before + 1);
    EXPECT_TRUE(log.has("test: rewriteFileSafely(" + path +
                        ") reached from the loop thread: the loop never syncs a file"));
    {
        fileEditCapture edits;
        EXPECT_EQ(rewriteFileSafely("test", path.c_str(), "y\n", 0, nullptr), 0);
        edits.commit(false);
    }
    EXPECT_EQ(fileWriterLoopRewrites_(), before + 1);
    markLoopThread_(true);
    setLoopRewriteAborts_(aborted);
    fileWriterFlush();
    EXPECT_EQ(readFile(path), "y\n");
}

}  // namespace
