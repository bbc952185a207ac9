// The snapshot copy helpers on real directory trees.
#include "base/roq/conf/dircopy.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "tests/support/logcapture.h"
#include "tests/support/testutil.h"

namespace {

bool isDir(const std::string& p) {
    struct stat st;
    return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isLink(const std::string& p) {
    struct stat st;
    return lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

TEST(DirCopy, MakeDirCreatesParentsAndRefusesAFile) {
    testutil::TempDir tmp;
    testutil::LogCapture log;
    std::string deep = tmp.file("a/b/c");
    EXPECT_EQ(makeDir(deep.c_str()), 1);
    EXPECT_TRUE(isDir(deep));
    EXPECT_EQ(makeDir(deep.c_str()), 1);  // existing: quiet success
    EXPECT_FALSE(log.has("Failed to create directory"));

    testutil::writeFile(tmp.file("plain"), "x");
    EXPECT_EQ(makeDir(tmp.file("plain").c_str()), 0);  // a file is not a directory
    EXPECT_TRUE(log.has("makeDir: Failed to copy kaxd snapshot. Failed to create directory (" +
                        tmp.file("plain") + ")"));
    EXPECT_EQ(makeDir(tmp.file("plain/sub").c_str()), 0);
    EXPECT_EQ(makeDir(std::string(1100, 'x').c_str()), 0);  // past the path limit
}

TEST(DirCopy, TreesCopyWithNestingLinksAndNoOverwrite) {
    testutil::TempDir tmp;
    testutil::LogCapture log;
    std::string src = tmp.file("kaxd"), dst = tmp.file("backup");
    ASSERT_EQ(makeDir((src + "/one/two").c_str()), 1);
    ASSERT_EQ(makeDir((src + "/empty").c_str()), 1);
    ASSERT_EQ(makeDir(dst.c_str()), 1);
    testutil::writeFile(src + "/top.txt", "top");
    testutil::writeFile(src + "/one/two/deep.bin", std::string(70000, 'z'));
    ASSERT_EQ(symlink("..", (src + "/one/loop").c_str()), 0);    // a directory link: not followed
    ASSERT_EQ(symlink("top.txt", (src + "/alias").c_str()), 0);  // a file link: kept as a link

    EXPECT_EQ(copyDirTree(src.c_str(), dst.c_str(), 1), 1);
    EXPECT_EQ(testutil::readFile(dst + "/top.txt"), "top");
    EXPECT_EQ(testutil::readFile(dst + "/one/two/deep.bin"), std::string(70000, 'z'));
    EXPECT_TRUE(isDir(dst + "/empty"));
    EXPECT_TRUE(isLink(dst + "/one/loop"));
    EXPECT_TRUE(isLink(dst + "/alias"));

    // Without overwrite an existing target stays; with it, it is replaced.
    testutil::writeFile(src + "/top.txt", "new");
    EXPECT_EQ(copyFile((src + "/top.txt").c_str(), (dst + "/top.txt").c_str(), 0), 1);
    EXPECT_EQ(testutil::readFile(dst + "/top.txt"), "top");
    EXPECT_EQ(copyDirTree(src.c_str(), dst.c_str(), 1), 1);
    EXPECT_EQ(testutil::readFile(dst + "/top.txt"), "new");

    // A copy into a directory inside its own source ends.
    std::string inner = src + "/one/snap";
    ASSERT_EQ(makeDir(inner.c_str()), 1);
    EXPECT_EQ(copyDirTree(src.c_str(), inner.c_str(), 1), 1);
    EXPECT_TRUE(isDir(inner + "/one/two"));
    EXPECT_FALSE(isDir(inner + "/one/snap/one"));
}

TEST(DirCopy, FailuresAreLoggedAndTheCopyGoesOn) {
    testutil::TempDir tmp;
    testutil::LogCapture log;
    EXPECT_EQ(copyDirTree(tmp.file("missing").c_str(), tmp.path().c_str(), 1), 0);
    EXPECT_TRUE(log.has("Failed to copy kaxd snapshot. Failed to access file or directory (" +
                        tmp.file("missing") + ")"));

    std::string src = tmp.file("src"), dst = tmp.file("dst");
    ASSERT_EQ(makeDir(src.c_str()), 1);
    ASSERT_EQ(makeDir(dst.c_str()), 1);
    testutil::writeFile(src + "/a", "a");
    testutil::writeFile(src + "/b", "b");
    // The target of "a" is a directory: that file fails, "b" is still copied.
    ASSERT_EQ(makeDir((dst + "/a").c_str()), 1);
    EXPECT_EQ(copyDirTree(src.c_str(), dst.c_str(), 1), 0);
    EXPECT_TRUE(log.has("Failed to copy kaxd snapshot. Failed to copy file (" + src + "/a)"));
    EXPECT_EQ(testutil::readFile(dst + "/b"), "b");
    EXPECT_EQ(copyFile(tmp.file("nofile").c_str(), tmp.file("x").c_str(), 1), 0);

    struct tm tm {};
    EXPECT_EQ(copyLocalTime(0, &tm), &tm);
}

}  // namespace
