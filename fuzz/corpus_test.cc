// Every fuzz target over its whole corpus, where every past finding stays,
// without the fuzzing engine: the sanitizer build replays each corpus as the
// engine's first pass would (the empty input, then every file once), so a
// finding that comes back fails the test run.  Each target runs in a child
// process of its own, as it does under its engine, with the state its own
// initialisation sets up; the child's exit runs the leak check.
#include <dirent.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/testutil.h"

extern "C" {
#define ROQ_FUZZ_TARGET(name)                                \
    int roqFuzzOne_##name(const uint8_t* data, size_t size); \
    int roqFuzzInit_##name(int* argc, char*** argv) __attribute__((weak));
#include "fuzztargets.inc"
#undef ROQ_FUZZ_TARGET
}

namespace {

struct FuzzTarget {
    const char* name;
    int (*init)(int*, char***);
    int (*one)(const uint8_t*, size_t);
};

const FuzzTarget kTargets[] = {
#define ROQ_FUZZ_TARGET(name) {#name, roqFuzzInit_##name, roqFuzzOne_##name},
#include "fuzztargets.inc"
#undef ROQ_FUZZ_TARGET
};

// A corpus is a flat directory of inputs; sorted, so that a failure names
// the same input on every run.
std::vector<std::string> corpusFiles(const std::string& dir) {
    std::vector<std::string> files;
    std::unique_ptr<DIR, int (*)(DIR*)> d(opendir(dir.c_str()), closedir);
    if (!d)
        return files;
    while (dirent* e = readdir(d.get())) {
        if (e->d_name[0] != '.')
            files.push_back(dir + "/" + e->d_name);
    }
    std::sort(files.begin(), files.end());
    return files;
}

// The child: the target's own set-up, then every input in a buffer of its
// exact size, so that a read past the end is seen.  current holds the input
// being run, for the parent to name when the child dies.
[[noreturn]] void replay(const FuzzTarget& t, const std::vector<std::string>& files, char* current,
                         size_t currentSize) {
    char arg0[] = "roq_fuzz_test";
    char* args[] = {arg0, nullptr};
    int argc = 1;
    char** argv = args;
    if (t.init)
        t.init(&argc, &argv);
    snprintf(current, currentSize, "(the empty input)");
    t.one(std::make_unique<uint8_t[]>(1).get(), 0);
    for (const std::string& f : files) {
        snprintf(current, currentSize, "%s", f.c_str());
        std::ifstream in(f, std::ios::binary);
        std::vector<char> bytes((std::istreambuf_iterator<char>(in)),
                                std::istreambuf_iterator<char>());
        auto data = std::make_unique<uint8_t[]>(bytes.size() ? bytes.size() : 1);
        std::copy(bytes.begin(), bytes.end(), data.get());
        t.one(data.get(), bytes.size());
    }
    current[0] = '\0';
    exit(0);
}

void PrintTo(const FuzzTarget& t, std::ostream* os) {
    *os << t.name;
}

class FuzzCorpus : public testing::TestWithParam<FuzzTarget> {};

TEST_P(FuzzCorpus, EveryInputRunsClean) {
    const FuzzTarget& t = GetParam();
    std::vector<std::string> files = corpusFiles(std::string(ROQ_FUZZ_CORPUS) + "/" + t.name);
    const size_t pageSize = 4096;
    void* page = mmap(nullptr, pageSize, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(page, MAP_FAILED);
    std::unique_ptr<void, std::function<void(void*)>> unmap(page,
                                                            [&](void* p) { munmap(p, pageSize); });
    char* current = static_cast<char*>(page);
    current[0] = '\0';
    fflush(nullptr);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0)
        replay(t, files, current, pageSize);

    // A target that loops for ever is a finding too; the bound is far above
    // what a whole corpus takes in the sanitizer build.
    int status = 0;
    if (!testutil::waitChild(pid, &status, std::chrono::minutes(10)))
        FAIL() << t.name << ": still running after 10 minutes, at " << current;
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << t.name << ": the replay of " << files.size() << " inputs ended with "
        << (WIFSIGNALED(status) ? "signal " : "status ")
        << (WIFSIGNALED(status) ? WTERMSIG(status) : WEXITSTATUS(status)) << " at "
        << (current[0] ? current : "its exit (the leak check)");
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzCorpus, testing::ValuesIn(kTargets),
                         [](const testing::TestParamInfo<FuzzTarget>& info) {
                             return std::string(info.param.name);
                         });

}  // namespace
