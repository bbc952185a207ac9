// Crash-safe rewrites: a write that fails part-way leaves the old file whole
// and no temporary file behind; the file keeps its mode and owner; a link
// stays a link.
#include "base/roq/conf/filerewrite.h"

#include <dirent.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "base/roq/conf/clstedit.h"
#include "base/roq/conf/paramrewrite.h"
#include "base/roq/conf/testsupport/logcapture.h"
#include "tests/support/testutil.h"
#include "util/params.h"

namespace {

using testutil::readFile;
using testutil::writeFile;

int entriesIn(const std::string& dir) {
    int n = 0;
    DIR* d = opendir(dir.c_str());
    while (struct dirent* e = readdir(d))
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
            n++;
    closedir(d);
    return n;
}

// Runs fn in a child whose files may not grow past limit bytes (the signal
// of that limit ignored, so the write itself fails); the child's exit
// status is fn's result.
template <typename Fn>
int inSmallFileLimit(rlim_t limit, Fn fn) {
    pid_t pid = fork();
    if (pid == 0) {
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit rl = {limit, limit};
        setrlimit(RLIMIT_FSIZE, &rl);
        _exit(fn());
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST(RewriteFileSafely, AFailedWriteLeavesTheOldFileWhole) {
    testutil::TempDir dir;
    std::string path = dir.file("f");
    writeFile(path, "old text\n");
    std::string big(100000, 'x');
    int rc = inSmallFileLimit(4096, [&] {
        return rewriteFileSafely("test", path.c_str(), big, 1, nullptr) == -1 ? 0 : 1;
    });
    EXPECT_EQ(rc, 0);
    EXPECT_EQ(readFile(path), "old text\n");
    EXPECT_EQ(entriesIn(dir.path()), 1) << "the temporary file is removed";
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
    EXPECT_EQ(entriesIn(target.path()), 1);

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
    free(nqParams[NQP_NQX_CONFDIR].value);
    nqParams[NQP_NQX_CONFDIR].value = strdup(dir.path().c_str());
    std::string cluster = dir.file("nqx.cluster.c1");
    std::string text = "Begin ClusterAdmins\nAdministrators = a\nEnd ClusterAdmins\n";
    writeFile(cluster, text);
    ASSERT_EQ(beginClusterFileChange("c1"), 1);
    // The working copy grows past the limit: the end step cannot write.
    std::string grown = text + std::string(8000, '#') + "\n";
    writeFile(dir.file(".nqx.cluster.c1"), grown);
    EXPECT_EQ(inSmallFileLimit(4096, [] { return endClusterFileChange("c1"); }), 0);
    EXPECT_EQ(readFile(cluster), text);
    std::string many;
    for (int i = 0; i < 600; i++)
        many += "admin" + std::to_string(i) + " ";
    EXPECT_EQ(inSmallFileLimit(4096, [&] { return addAdminToClstFile("c1", many.c_str()); }), 0);
    EXPECT_EQ(readFile(cluster), text);
    EXPECT_EQ(entriesIn(dir.path()), 3) << "cluster file, working copy and backup only";
    resetParamTables_();
}

}  // namespace
