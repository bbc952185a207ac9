// Paths, the PATH variable, executables of processes, mounts; file owners
// and modes; daemon identity.
#include "nt/paths.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "nt/security.h"
#include "nt/token.h"
#include "tests/support/testutil.h"

namespace {

TEST(Paths, PathComponentsAndPrepending) {
    const char* list = "/usr/bin:/opt/roq/:/bin";
    EXPECT_STREQ(DoesPathComponentExist("/opt/roq", 8, list), "/opt/roq/:/bin");
    EXPECT_EQ(DoesPathComponentExist("/OPT/roq", 8, list), nullptr);  // exact
    EXPECT_EQ(DoesPathComponentExist("/opt", 4, list), nullptr);
    struct Case {
        const char* path;  // null: unset
        const char* dir;
        int result;
        const char* after;
    } cases[] = {
        {"/opt/roq:/bin", "/opt/roq/", 0, "/opt/roq:/bin"},
        {"/bin:/opt/roq:/usr/bin", "/opt/roq", 1, "/opt/roq:/bin:/usr/bin"},
        {"/bin:/opt/roq", "/opt/roq", 1, "/opt/roq:/bin"},
        {"/bin", "/opt/roq", 1, "/opt/roq:/bin"},
        {nullptr, "/opt/roq", 1, "/opt/roq"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path ? c.path : "(unset)");
        testutil::EnvVar path("PATH", c.path);
        EXPECT_EQ(PrependPathIfNotAlreadyExists(c.dir), c.result);
        EXPECT_STREQ(getenv("PATH"), c.after);
    }
    EXPECT_EQ(PrependPathIfNotAlreadyExists(nullptr), -1);
}

TEST(Paths, ProgramFilesBareNameFirst) {
    testutil::TempDir dir;
    testutil::writeFile(dir.file("both"), "");
    testutil::writeFile(dir.file("both.sh"), "");
    testutil::writeFile(dir.file("script.sh"), "");
    char path[256];
    snprintf(path, sizeof path, "%s", dir.file("both").c_str());
    EXPECT_EQ(getExeFileName(path), 0);
    EXPECT_EQ(std::string(path), dir.file("both"));
    snprintf(path, sizeof path, "%s", dir.file("script").c_str());
    EXPECT_EQ(getExeFileName(path), 0);
    EXPECT_EQ(std::string(path), dir.file("script.sh"));
    snprintf(path, sizeof path, "%s", dir.file("none").c_str());
    EXPECT_EQ(getExeFileName(path), -1);
    EXPECT_EQ(std::string(path), dir.file("none"));
}

TEST(Paths, ExecutableOfAProcess) {
    char buf[1024];
    ASSERT_EQ(getBinaryPathByPid(getpid(), buf), 1);
    char self[1024];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    ASSERT_GT(n, 0);
    self[n] = '\0';
    EXPECT_STREQ(buf, self);
    ASSERT_EQ(getExeBaseNameByPid(getpid(), buf), 1);
    EXPECT_STREQ(buf, strrchr(self, '/') + 1);
    EXPECT_EQ(getBinaryPathByPid(0, buf), 0);
}

TEST(Paths, NetworkMountsStandForDrives) {
    testutil::TempDir dir;
    testutil::writeFile(dir.file("mounts"),
                        "/dev/sda1 / ext4 rw 0 0\n"
                        "srv:/export /net/data nfs4 rw 0 0\n"
                        "//srv/share /mnt/my\\040share cifs rw 0 0\n");
    setMountsFile_(dir.file("mounts").c_str());
    char buf[256] = "/net/data/sub/file";
    EXPECT_STREQ(netPathName(buf, sizeof buf), "srv:/export/sub/file");
    snprintf(buf, sizeof buf, "/mnt/my share/x");
    EXPECT_STREQ(netPathName(buf, sizeof buf), "//srv/share/x");
    snprintf(buf, sizeof buf, "/net/database");  // not under /net/data
    EXPECT_STREQ(netPathName(buf, sizeof buf), "/net/database");
    EXPECT_EQ(cancelNetUseConnection("/net/data"), 50);
    EXPECT_EQ(cancelNetUseConnection("/net/data/sub"), 0);
    EXPECT_EQ(cancelNetUseConnection(nullptr), 1);
    char share[64] = "//srv/share/dir";
    EXPECT_EQ(getNetUseConnection(share), 50);
    EXPECT_STREQ(share, "//srv/share/dir");
    char local[64] = "/tmp";
    EXPECT_EQ(getNetUseConnection(local), 1);
    EXPECT_EQ(getNetUseConnection(nullptr), 1);
    setMountsFile_(nullptr);
}

TEST(FileSecurity, OwnersModesAndTheAccessList) {
    testutil::TempDir dir;
    std::string f = dir.file("secret");
    testutil::writeFile(f, "x");
    ASSERT_EQ(chmod(f.c_str(), 0640), 0);
    objectSecurityInfo* info = getNQSecurityDescriptor(nullptr, f.c_str(), 1);
    ASSERT_NE(info, nullptr);
    struct passwd* me = getpwuid(geteuid());
    ASSERT_NE(me, nullptr);
    EXPECT_STREQ(info->owner, me->pw_name);
    ASSERT_EQ(info->aceCount, 3);
    EXPECT_EQ(info->aces[0].mask, NT_RIGHT_READ | NT_RIGHT_WRITE);
    EXPECT_EQ(info->aces[1].mask, NT_RIGHT_READ);
    EXPECT_STREQ(info->aces[2].name, "Everyone");
    EXPECT_EQ(info->aces[2].mask, 0u);
    freeNQSecurityDescriptor(info);
    EXPECT_EQ(getNQSecurityDescriptor(nullptr, f.c_str(), 2), nullptr);
    EXPECT_EQ(getNQSecurityDescriptor(nullptr, dir.file("none").c_str(), 1), nullptr);
    // An owner and group whose accounts are gone are named "UNKNOWN!".
    if (geteuid() == 0) {
        ASSERT_EQ(chown(f.c_str(), 47110, 47110), 0);
        info = getNQSecurityDescriptor(nullptr, f.c_str(), 1);
        ASSERT_NE(info, nullptr);
        EXPECT_STREQ(info->owner, "UNKNOWN!");
        ASSERT_EQ(info->aceCount, 3);
        EXPECT_STREQ(info->aces[0].name, "UNKNOWN!");
        EXPECT_STREQ(info->aces[1].name, "UNKNOWN!");
        freeNQSecurityDescriptor(info);
        ASSERT_EQ(chown(f.c_str(), geteuid(), getegid()), 0);
    }

    int fd = open(f.c_str(), O_RDONLY);
    EXPECT_EQ(fileOwnedSafely(fd, geteuid(), "test", f.c_str()), 1);
    EXPECT_EQ(fileOwnedSafely(fd, geteuid() + 1, "test", f.c_str()), 0);
    ASSERT_EQ(chmod(f.c_str(), 0620), 0);
    EXPECT_EQ(fileOwnedSafely(fd, geteuid(), "test", f.c_str()), 0);
    close(fd);
}

TEST(DaemonIdentity, NamesPathsAndTheHostSum) {
    int savedId = daemonId;
    std::string savedDir = daemonExeDir;
    struct Case {
        const char* path;
        int id;
    } cases[] = {{"/opt/roq/bin/ROQ", 3}, {"/x/rxd", 1}, {"/x/sorvd.bin", 2}, {"/x/morvd", 5}};
    for (const Case& c : cases) {
        daemonId = 0;
        setDaemonIdFromPath(c.path);
        EXPECT_EQ(daemonId, c.id) << c.path;
    }
    daemonId = 7;
    setDaemonIdFromPath("/x/other");
    EXPECT_EQ(daemonId, 7);  // unchanged
    EXPECT_EQ(daemonExeDir, "/x");

    testutil::TempDir dir, fallback;
    testutil::writeFile(dir.file("roq"), "");
    setDaemonIdFromPath(dir.file("roq").c_str());
    EXPECT_EQ(std::string(getDaemonPath_("/roq", fallback.path().c_str())), dir.file("roq"));
    EXPECT_EQ(std::string(getDaemonPath2_("/sorvd", fallback.path().c_str())),
              fallback.file("sorvd"));
    daemonId = savedId;
    daemonExeDir = savedDir;

    time_t boot = 0;
    ASSERT_EQ(getBootTime(&boot), 0);
    EXPECT_GT(boot, 0);
    EXPECT_LE(boot, time(nullptr));
    int sum = hostNameByteSum();
    EXPECT_GE(sum, 0);
    EXPECT_LT(sum, 256);
    EXPECT_EQ(hostNameByteSum(), sum);
}

}  // namespace
