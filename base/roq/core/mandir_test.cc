// The mandatory-directory probe: it writes a file of its own in the
// directory and removes only that file.  The probe's thread keeps its
// directory for the life of the process, so each case runs it in a child
// of its own.
#include "base/roq/core/mandir.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/roq/conf/startvars.h"
#include "base/roq/core/startup.h"
#include "tests/support/testutil.h"

namespace {

std::vector<std::string> namesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
        while (struct dirent* e = readdir(d)) {
            std::string name = e->d_name;
            if (name != "." && name != "..")
                names.push_back(name);
        }
        closedir(d);
    }
    return names;
}

// Runs the probe once on dir in a child; its answer is the exit status.
void probeExits(const std::string& dir, int expected) {
    EXPECT_EXIT(
        {
            roqSettingsForTest_().mandatoryDir = strdup(dir.c_str());
            _exit(testMandatoryDir());
        },
        ::testing::ExitedWithCode(expected), "");
}

TEST(MandatoryDir, ProbeLeavesNothingAndFollowsNoPlantedLink) {
    testutil::TempDir dir;
    testutil::TempDir elsewhere;
    std::string victim = elsewhere.file("victim");
    testutil::writeFile(victim, "precious\n");
    // Links at every name the probe could have used as a fixed name.
    const char* const hosts[] = {"127.0.0.1", "localhost"};
    for (const char* host : hosts) {
        std::string planted = dir.file(std::string(".ZEB_MANDATORY_DIR_TEST.") + host);
        ASSERT_EQ(symlink(victim.c_str(), planted.c_str()), 0);
    }
    testutil::EnvVar name("VIRTUAL_HOSTNAME", "127.0.0.1");
    probeExits(dir.path(), 1);
    EXPECT_EQ(testutil::readFile(victim), "precious\n");
    EXPECT_EQ(namesIn(dir.path()).size(), 2u) << "only the planted links stay";
    for (const char* host : hosts) {
        struct stat st;
        std::string planted = dir.file(std::string(".ZEB_MANDATORY_DIR_TEST.") + host);
        ASSERT_EQ(lstat(planted.c_str(), &st), 0);
        EXPECT_TRUE(S_ISLNK(st.st_mode));
    }
}

TEST(MandatoryDir, ProbeFailsWhereNothingCanBeWritten) {
    testutil::TempDir parent;
    std::string notADir = parent.file("mandatory");
    testutil::writeFile(notADir, "a file in the directory's place\n");
    probeExits(notADir, 0);
    probeExits(parent.file("missing"), 0);
    EXPECT_EQ(namesIn(parent.path()).size(), 1u);
}

}  // namespace
