// Event posting with a fake event program, and the plug-in host with
// plug-ins built in the tree.
#include "nt/eventpost.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "nt/testhooks.h"
#include "tests/support/testutil.h"
#include "util/errors.h"
#include "util/params.h"

namespace {

// The fake event program writes its arguments, one a line, to a file of
// its own in the output directory (complete files only).
class PostEventTest : public ::testing::Test {
  protected:
    void SetUp() override {
        out_ = dir_.file("out");
        mkdir(out_.c_str(), 0755);
        std::string script = dir_.file("genevent.sh");
        testutil::writeFile(script, "#!/bin/sh\nf=" + out_ +
                                        "/ev.$$\nprintf '%s\\n' \"$@\" > $f.tmp\nmv $f.tmp "
                                        "$f.done\n");
        chmod(script.c_str(), 0755);
        testutil::setParam(NQP_NQX_SERVERDIR, dir_.path().c_str());
        testutil::setParam(NQP_NQX_EVENT_RECEIVER, "recv1");
        testutil::setParam(NQP_NQX_EVENT_PROGRAM, nullptr);
    }
    void TearDown() override {
        testutil::setParam(NQP_NQX_SERVERDIR, nullptr);
        testutil::setParam(NQP_NQX_EVENT_RECEIVER, nullptr);
        testutil::setParam(NQP_NQX_EVENT_PROGRAM, nullptr);
    }
    // Waits (without a time limit that a slow machine could miss) for n
    // finished runs and returns their argument lists, sorted.
    std::vector<std::vector<std::string>> runs(size_t n) {
        std::vector<std::string> files;
        for (int tries = 0; tries < 60000; tries++) {
            files.clear();
            DIR* d = opendir(out_.c_str());
            while (struct dirent* e = readdir(d)) {
                std::string name = e->d_name;
                if (name.size() > 5 && name.compare(name.size() - 5, 5, ".done") == 0)
                    files.push_back(out_ + "/" + name);
            }
            closedir(d);
            if (files.size() >= n)
                break;
            usleep(10000);
        }
        std::vector<std::vector<std::string>> all;
        for (auto& f : files)
            all.push_back(testutil::readLines(f));
        std::sort(all.begin(), all.end());
        return all;
    }
    testutil::TempDir dir_;
    std::string out_;
};

using Args = std::vector<std::string>;

TEST_F(PostEventTest, ProgramArgumentsForEachCase) {
    // Without a receiver nothing starts: only the later post leaves a run.
    testutil::setParam(NQP_NQX_EVENT_RECEIVER, nullptr);
    EXPECT_EQ(nq_postevent(7, "c1", nullptr, 0), 0);
    testutil::setParam(NQP_NQX_EVENT_RECEIVER, "recv1");
    char* none[] = {nullptr};
    EXPECT_EQ(nq_postevent(8, nullptr, none, 0), 0);
    auto got = runs(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Args{"recv1", "nocluster", "8"}));
}

TEST_F(PostEventTest, ClusterCutAndArgumentsKeptWhole) {
    std::string longName(50, 'k');
    char a0[] = "host one", a1[] = "x;rm -rf /";
    char* args[] = {a0, a1};
    EXPECT_EQ(nq_postevent(3, longName.c_str(), args, 2), 0);
    auto got = runs(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Args{"recv1", std::string(40, 'k'), "3", "host one", "x;rm -rf /"}));
}

TEST_F(PostEventTest, MultipleEventsGroupArguments) {
    char a[] = "a", b[] = "b", c[] = "c", d[] = "d", e[] = "e", f[] = "f";
    char* args[] = {a, b, c, d, e, f};
    EXPECT_EQ(nq_postmultievent(5, "cl", args, 2, 5), -1);
    EXPECT_EQ(nqerrno.load(), NQE_BAD_ARGS);
    EXPECT_EQ(nq_postmultievent(5, "cl", args, 2, 6), 0);
    auto got = runs(3);
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], (Args{"recv1", "cl", "5", "a", "b"}));
    EXPECT_EQ(got[1], (Args{"recv1", "cl", "5", "c", "d"}));
    EXPECT_EQ(got[2], (Args{"recv1", "cl", "5", "e", "f"}));
}

TEST_F(PostEventTest, ErrorsAndAnAbsoluteProgram) {
    EXPECT_EQ(nq_postevent(1, "c", nullptr, 2), -1);
    EXPECT_EQ(nqerrno.load(), NQE_BAD_ARGS);
    testutil::setParam(NQP_NQX_EVENT_PROGRAM, dir_.file("missing").c_str());
    EXPECT_EQ(nq_postevent(1, "c", nullptr, 0), -1);
    EXPECT_EQ(nqerrno.load(), NQE_FORK);
    testutil::setParam(NQP_NQX_EVENT_PROGRAM, dir_.file("genevent.sh").c_str());
    EXPECT_EQ(nq_postevent(2, "c", nullptr, 0), 0);
    auto got = runs(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], (Args{"recv1", "c", "2"}));
}

// ---- The plug-in host ---------------------------------------------------------

class PluginHostTest : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_EQ(initEventTypes("zeb_roq", 2, roqEventTypes, 0), EV_OK);
        log_ = dir_.file("calls");
    }
    void TearDown() override { unloadEventPlugins(); }
    int load(const char* lib, const std::string& name, const char* mode) {
        std::string path = std::string(ROQ_NT_PLUGIN_DIR) + "/" + lib;
        return loadEventPlugin(path.c_str(), (name + "|" + mode + "|" + log_).c_str());
    }
    std::vector<std::string> calls() {
        return testutil::exists(log_) ? testutil::readLines(log_) : std::vector<std::string>{};
    }
    testutil::TempDir dir_;
    std::string log_;
};

TEST_F(PluginHostTest, LoadResults) {
    struct Case {
        const char* lib;
        const char* name;
        const char* mode;
        int rc;
        std::vector<std::string> calls;
    } cases[] = {
        {"none_such", "x", "ok", EV_LOAD_FAILED, {}},
        {"zebid_test", "x", "ok", EV_NO_INIT, {}},
        {"eventplug_b", "p", "fail", EV_INIT_FAILED, {}},
        {"eventplug_b", "p", "noname", EV_NO_NAME, {"init p Information", "fini p"}},
        {"eventplug_b", "p", "nocb", EV_INIT_FAILED, {"init p Information", "fini p"}},
    };
    for (const Case& c : cases) {
        unlink(log_.c_str());
        EXPECT_EQ(load(c.lib, c.name, c.mode), c.rc) << c.lib << " " << c.mode;
        EXPECT_EQ(calls(), c.calls) << c.lib << " " << c.mode;
        EXPECT_EQ(eventPluginCount_(), 0);
    }
    EXPECT_EQ(loadEventPlugin(nullptr, ""), EV_NULL_ARG);
}

TEST_F(PluginHostTest, EventsReachEveryPluginInOrder) {
    ASSERT_EQ(load("eventplug_a", "first", "ok"), EV_OK);
    EXPECT_EQ(load("eventplug_b", "first", "ok"), EV_DUPLICATE);
    ASSERT_EQ(load("eventplug_b", "second", "ok"), EV_OK);
    EXPECT_EQ(eventPluginCount_(), 2);
    unlink(log_.c_str());

    char h[] = "hostA";
    EXPECT_EQ(raisePluginEvent("zeb_roq", 1, 1, h), EV_OK);
    EXPECT_EQ(raisePluginEvent("zeb_roq", 9, 0), EV_UNKNOWN_TYPE);
    EXPECT_EQ(raisePluginEvent("other", 1, 0), EV_UNKNOWN_TYPE);
    EXPECT_EQ(calls(),
              (std::vector<std::string>{"event first zeb_roq 1 EVENT_SYS_KAXD_DOWN 2 1 hostA",
                                        "event second zeb_roq 1 EVENT_SYS_KAXD_DOWN 2 1 hostA"}));

    // Below the threshold or disabled: no call.
    unlink(log_.c_str());
    setEventThreshold(EV_LEVEL_CRITICAL);
    EXPECT_EQ(raisePluginEvent("zeb_roq", 1, 0), EV_OK);
    setEventThreshold(EV_LEVEL_WARNING);
    ASSERT_EQ(setEventEnabled("zeb_roq", 2, 0), EV_OK);
    EXPECT_EQ(raisePluginEvent("zeb_roq", 2, 0), EV_OK);
    EXPECT_EQ(calls(), std::vector<std::string>{});

    // At most 32 arguments reach a plug-in.
    std::vector<std::string> words;
    for (int i = 0; i < 40; i++)
        words.push_back("w" + std::to_string(i));
    std::vector<char*> p;
    for (auto& w : words)
        p.push_back(&w[0]);
    EXPECT_EQ(
        raisePluginEvent("zeb_roq", 1, 40, p[0], p[1], p[2], p[3], p[4], p[5], p[6], p[7], p[8],
                         p[9], p[10], p[11], p[12], p[13], p[14], p[15], p[16], p[17], p[18], p[19],
                         p[20], p[21], p[22], p[23], p[24], p[25], p[26], p[27], p[28], p[29],
                         p[30], p[31], p[32], p[33], p[34], p[35], p[36], p[37], p[38], p[39]),
        EV_OK);
    auto got = calls();
    ASSERT_EQ(got.size(), 2u);
    std::string want = "event first zeb_roq 1 EVENT_SYS_KAXD_DOWN 2 32";
    for (int i = 0; i < 32; i++)
        want += " w" + std::to_string(i);
    EXPECT_EQ(got[0], want);

    unlink(log_.c_str());
    EXPECT_EQ(unloadEventPlugins(), EV_OK);
    EXPECT_EQ(calls(), (std::vector<std::string>{"fini first", "fini second"}));
    EXPECT_EQ(eventPluginCount_(), 0);
    EXPECT_EQ(findEventType("zeb_roq", 1), -1);
}

TEST_F(PluginHostTest, HostServicesAndAccessors) {
    eventHostServices* s = eventHostServices_();
    const char* text = nullptr;
    int n = 0;
    EXPECT_EQ(s->typeNameOf("zeb_roq", 2, &text), 0);
    EXPECT_STREQ(text, "EVENT_SYS_DRU_DOWN");
    EXPECT_EQ(s->typeNameOf("zeb_roq", 2, nullptr), 2);
    EXPECT_EQ(s->typeNameOf(nullptr, 2, &text), 3);
    EXPECT_EQ(s->typeOfName("EVENT_SYS_KAXD_DOWN", &text, &n), 0);
    EXPECT_STREQ(text, "zeb_roq");
    EXPECT_EQ(n, 1);
    EXPECT_EQ(s->typeOfName("EVENT_X", &text, &n), 5);
    EXPECT_EQ(s->typeOfName("EVENT_SYS_KAXD_DOWN", nullptr, &n), 2);
    EXPECT_EQ(s->levelName(4, &text), 0);
    EXPECT_STREQ(text, "Information");
    EXPECT_EQ(s->levelName(5, &text), 4);
    EXPECT_EQ(s->levelName(-1, &text), 4);
    EXPECT_EQ(s->levelCode("Warning", &n), 0);
    EXPECT_EQ(n, 3);
    EXPECT_EQ(s->levelCode("warning", &n), 5);
    EXPECT_EQ(s->levelCode(nullptr, &n), 5);
    char* dup = s->strDup("abc");
    EXPECT_STREQ(dup, "abc");
    free(dup);

    EXPECT_EQ(getEventLevel("zeb_roq", 1, &n), 0);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(getEventLevel("zeb_roq", 1, nullptr), 2);
    EXPECT_EQ(getEventLevel("zeb_roq", 3, &n), 3);
    EXPECT_EQ(getEventDescription("zeb_roq", 2, &text), 0);
    EXPECT_STREQ(text, "When the dru goes down.");
    EXPECT_EQ(findEventTypeByName("EVENT_SYS_DRU_DOWN"), 1);
    EXPECT_EQ(getEventThreshold(), 3);

    // Rows without a source or type name are refused.
    eventTypeDef bad = roqEventTypes[0];
    bad.typeName = nullptr;
    EXPECT_EQ(initEventTypes("zeb_roq", 1, &bad, 2), EV_NULL_ARG);
    EXPECT_EQ(findEventType("zeb_roq", 1), -1);
}

}  // namespace
