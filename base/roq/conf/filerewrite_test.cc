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

}  // namespace
