// Shared objects the daemon loads as root: which files pass, judged on the
// one descriptor that is then loaded.
#include "nt/security.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "tests/support/testutil.h"

namespace {

struct libraryCase {
    const char* what;
    uid_t subOwner;      // owner of the directory between the temporary one and the file's
    mode_t subMode;      // its mode
    uid_t fileDirOwner;  // owner of the file's own directory
    bool fifo;           // a FIFO at the name instead of a file
    bool viaLink;        // the name is a link from a safe directory to the file
    bool opened;
};

// The file lies at <tmp>/sub/lib/x.so; every directory up to "/" counts.
TEST(OwnedLibrary, EveryDirectoryAboveTheOpenedFileIsJudged) {
    const libraryCase cases[] = {
        {"root's all the way", 0, 0755, 0, false, false, true},
        {"a sticky directory of root's above", 0, 01777, 0, false, false, true},
        {"a directory above that others may write", 0, 0777, 0, false, false, false},
        {"a directory above that its group may write", 0, 0775, 0, false, false, false},
        {"a directory above of another user's", 65534, 0755, 0, false, false, false},
        {"its own directory of another user's", 0, 0755, 65534, false, false, false},
        {"a FIFO at the name", 0, 0755, 0, true, false, false},
        {"a link into a directory others may write", 0, 0777, 0, false, true, false},
    };
    for (const libraryCase& c : cases) {
        SCOPED_TRACE(c.what);
        testutil::TempDir tmp;
        ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
        const std::string sub = tmp.file("sub"), dir = sub + "/lib", file = dir + "/x.so";
        ASSERT_EQ(mkdir(sub.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dir.c_str(), 0755), 0);
        if (c.fifo)
            ASSERT_EQ(mkfifo(file.c_str(), 0644), 0);
        else
            testutil::writeFile(file, "not loaded here\n");
        ASSERT_EQ(chown(dir.c_str(), c.fileDirOwner, 0), 0);
        ASSERT_EQ(chown(sub.c_str(), c.subOwner, 0), 0);
        ASSERT_EQ(chmod(sub.c_str(), c.subMode), 0);
        std::string path = file;
        if (c.viaLink) {
            const std::string safe = tmp.file("safe");
            ASSERT_EQ(mkdir(safe.c_str(), 0755), 0);
            path = safe + "/x.so";
            ASSERT_EQ(symlink(file.c_str(), path.c_str()), 0);
        }
        const int fd = openOwnedLibrary(path.c_str(), "test");
        EXPECT_EQ(fd >= 0, c.opened);
        if (fd >= 0)
            close(fd);
        chmod(sub.c_str(), 0700);
    }
}

TEST(OwnedLibrary, LoadsWhatWasCheckedOrSaysWhyNot) {
    testutil::TempDir tmp;
    ASSERT_EQ(chmod(tmp.path().c_str(), 0755), 0);
    const std::string junk = tmp.file("junk.so");
    testutil::writeFile(junk, "not a shared object\n");
    errno = 0;
    EXPECT_EQ(loadOwnedLibrary(junk.c_str(), "test"), nullptr);
    EXPECT_EQ(errno, ENOEXEC) << "checked, then refused by the loader";
    ASSERT_EQ(chown(junk.c_str(), 65534, 0), 0);
    errno = 0;
    EXPECT_EQ(loadOwnedLibrary(junk.c_str(), "test"), nullptr);
    EXPECT_EQ(errno, EPERM) << "refused before the loader saw it";
    errno = 0;
    EXPECT_EQ(loadOwnedLibrary(tmp.file("none.so").c_str(), "test"), nullptr);
    EXPECT_EQ(errno, EPERM);
    EXPECT_EQ(openOwnedLibrary(nullptr, "test"), -1);
}

}  // namespace
