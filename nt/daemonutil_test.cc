// Command lines, options, names, debug texts, the port probe and helpers.
#include "nt/daemonutil.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/cpuinfo.h"
#include "tests/support/testutil.h"
#include "util/errors.h"

namespace {

std::vector<std::string> split(const char* first, const char* line) {
    std::string copy = line;
    char** v = buildArgv(first, &copy[0]);
    std::vector<std::string> out;
    for (char** p = v; p != nullptr && *p != nullptr; p++)
        out.push_back(*p);
    free(v);
    return out;
}

TEST(BuildArgv, QuotingTable) {
    using V = std::vector<std::string>;
    struct Case {
        const char* first;
        const char* line;
        V expect;
    } cases[] = {
        {nullptr, "\"one two\" three", V{"one two", "three"}},
        {nullptr, "\\\"", V{"\""}},
        {nullptr, "  a\tb  ", V{"a", "b", ""}},
        {nullptr, "a '' b", V{"a", "", "b"}},
        {nullptr, "'say \"hi\"' \"it's\"", V{"say \"hi\"", "it's"}},
        {nullptr, "'a\\b' \"c\\\"d\"", V{"a\\b", "c\"d"}},
        {nullptr, "x\\ y", V{"x y"}},
        {nullptr, "a\\", V{"a"}},
        {nullptr, "\"open b", V{"open b"}},
        {"prog", "   ", V{"prog"}},
        {"prog", "-a 1", V{"prog", "-a", "1"}},
        {nullptr, "", V{}},
        {nullptr, "a b c d e f g h i j k l m",
         V{"a", "b", "c", "d", "e", "f", "g", "h", "i", "j", "k", "l", "m"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(split(c.first, c.line), c.expect);
    }
}

struct OptRun {
    std::vector<std::string> calls;  // "a", "b=val", "c=(null)", "?"
    int endIndex;
};

OptRun runOpts(std::vector<std::string> args, const char* letters) {
    std::vector<char*> argv;
    for (std::string& a : args)
        argv.push_back(&a[0]);
    argv.push_back(nullptr);
    ntOptReset();
    ntOptErr = 0;
    OptRun run;
    int c;
    while ((c = ntGetopt(static_cast<int>(args.size()), argv.data(), letters)) != -1) {
        std::string call(1, static_cast<char>(c));
        if (c != '?')
            call += std::string("=") + (ntOptArg ? ntOptArg : "(null)");
        run.calls.push_back(call);
    }
    run.endIndex = ntOptInd;
    ntOptReset();
    return run;
}

TEST(Getopt, OptionTable) {
    using V = std::vector<std::string>;
    struct Case {
        V args;
        const char* letters;
        V calls;
        int end;
    } cases[] = {
        {{"p", "-a", "-bval", "-c", "file"}, "ab:c::", {"a=(null)", "b=val", "c=(null)"}, 4},
        {{"p", "-b", "val", "x"}, "ab:", {"b=val"}, 3},
        {{"p", "-ab", "v"}, "ab:", {"a=(null)", "b=v"}, 3},
        {{"p", "-cx"}, "c::", {"c=x"}, 2},
        {{"p", "-z", "-a"}, "a", {"?", "a=(null)"}, 3},
        {{"p", "-b"}, "b:", {"?"}, 2},
        {{"p", "--", "-a"}, "a", {}, 2},
        {{"p", "-", "-a"}, "a", {}, 1},
        {{"p", "-:"}, "a:", {"?"}, 2},
        {{"p"}, "a", {}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.size() > 1 ? c.args[1] : "none");
        OptRun run = runOpts(c.args, c.letters);
        EXPECT_EQ(run.calls, c.calls);
        EXPECT_EQ(run.endIndex, c.end);
    }
}

TEST(Getopt, MissingArgumentIsReportedOnStderr) {
    std::string p = "/usr/bin/prog", b = "-b";
    char* argv[] = {&p[0], &b[0], nullptr};
    ntOptReset();
    testing::internal::CaptureStderr();
    EXPECT_EQ(ntGetopt(2, argv, "b:"), '?');
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "prog: option requires an argument -- b\n");
    ntOptReset();
}

TEST(Getopt, PushBackResumesInsideTheLastArgument) {
    std::string p = "p", a = "-bxy", f = "f";
    char* argv[] = {&p[0], &a[0], &f[0], nullptr};
    ntOptReset();
    EXPECT_EQ(ntGetopt(3, argv, "b:x"), 'b');
    EXPECT_STREQ(ntOptArg, "xy");
    EXPECT_STREQ(ntOptPushBack(), "xy");
    EXPECT_EQ(ntOptInd, 1);
    ntOptReset();
}

TEST(DebugTexts, LevelsNumbersAndClasses) {
    char* slot = strdup("old");
    debugLevelToStr(2, &slot);
    EXPECT_STREQ(slot, "LOG_DEBUG2");
    debugLevelToStr(4, &slot);
    EXPECT_STREQ(slot, "LOG_DEBUG2");
    logLevelNumToStr(5, &slot);
    EXPECT_STREQ(slot, "5");
    logLevelNumToStr(6, &slot);
    EXPECT_STREQ(slot, "5");
    logClassToStr(0x4004, &slot);
    EXPECT_STREQ(slot, "LC_TRACE LC_VOP LC_MEMORY ");
    logClassToStr(0x10000001, &slot);
    EXPECT_STREQ(slot, "LC_SCHED LC_DLOG LC_ADVRSV ");
    logClassToStr(-1, &slot);
    EXPECT_STREQ(slot, "LC_SCHED LC_DLOG LC_ADVRSV ");
    logClassToStr(0, &slot);
    EXPECT_STREQ(slot, "");
    free(slot);
}

TEST(PortInUse, RealPortServedAndFree) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    socklen_t len = sizeof a;
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
    unsigned short port = ntohs(a.sin_port);
    ASSERT_EQ(listen(s, 4), 0);
    EXPECT_EQ(portInUse_(port), 1);
    close(s);
    EXPECT_EQ(portInUse_(port), 0);
}

TEST(SmallHelpers, CloseClear) {
    FILE* f = nullptr;
    nqerrno = 0;
    EXPECT_EQ(fcloseClear_(&f), 0);
    EXPECT_EQ(nqerrno, NQE_NULL_FILE);
    f = tmpfile();
    EXPECT_EQ(fcloseClear_(&f), 0);
    EXPECT_EQ(f, nullptr);
}

TEST(SmallHelpers, NameMatching) {
    struct Case {
        const char* pattern;
        const char* name;
        int prefix, wild, noBracket;
    } cases[] = {
        {"host", "host", 1, 1, 1},    {"host", "host/x", 1, 0, 0},   {"host", "host[1]", 1, 0, 1},
        {"ho*", "hostname", 1, 1, 1}, {"host", "hos", 0, 0, 0},      {"h*t", "host", 1, 1, 1},
        {"*", "", 1, 1, 0},           {"a*b*c", "aXbYbZc", 1, 1, 1}, {"a*b", "aXbY", 1, 0, 0},
        {"Host", "host", 0, 0, 0},    {"[x]", "y", 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " " + c.name);
        EXPECT_EQ(namePrefixMatch_(c.pattern, c.name), c.prefix);
        EXPECT_EQ(wildcardMatch_(c.pattern, c.name), c.wild);
        EXPECT_EQ(wildcardMatchNoBracket_(c.pattern, c.name), c.noBracket);
    }
}

TEST(SmallHelpers, FitTests) {
    struct Case {
        int need, avail, chunk, fits;
    } cases[] = {
        {10, 5, 1, 1}, {7, 10, 4, 1}, {9, 10, 4, 0}, {-1, 5, 1, 0}, {1, 0, 1, 0}, {1, 5, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fitChunk_(c.need, c.avail, c.chunk), c.fits) << c.need << " " << c.chunk;
    fitRecord records[2] = {{0, 0, 4, 0}, {0, 0, 3, 0}};
    EXPECT_EQ(fitChunkRecords_(9, 10, 2, records), 1);  // 3 x 3
    EXPECT_EQ(fitChunkRecords_(9, 10, 1, records), 0);
    EXPECT_EQ(fitChunkRecords_(9, 10, 0, records), 0);
}

TEST(SmallHelpers, SqueezeAndDynamicDebugReset) {
    char* s = squeezeName_(" a b  c ", " ");
    EXPECT_STREQ(s, "abc");
    free(s);
    EXPECT_EQ(squeezeName_("   ", " "), nullptr);
    testutil::EnvVar level("DYN_DBG_LOGLEVEL", "LOG_DEBUG");
    testutil::EnvVar dir("DYN_DBG_LOGDIR", nullptr);
    dynDebugReset_();
    EXPECT_STREQ(getenv("DYN_DBG_LOGLEVEL"), "");
    EXPECT_EQ(getenv("DYN_DBG_LOGDIR"), nullptr);
}

TEST(SmallHelpers, HiddenInputIsBoundedAndNeedsNoTerminal) {
    testutil::TempDir dir;
    testutil::writeFile(dir.file("in"), "  secretword rest\n");
    int saved = dup(0);
    FILE* in = fopen(dir.file("in").c_str(), "r");
    dup2(fileno(in), 0);
    clearerr(stdin);
    char buf[7];
    EXPECT_EQ(readHiddenInput_(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "secret");  // cut at the buffer, not past it
    EXPECT_EQ(readHiddenInput_(buf, sizeof buf), 0);
    EXPECT_STREQ(buf, "rest");
    EXPECT_EQ(readHiddenInput_(buf, sizeof buf), -1);  // end of input: no exit
    dup2(saved, 0);
    close(saved);
    fclose(in);
    clearerr(stdin);
}

TEST(SmallHelpers, Base64) {
    struct Case {
        const char* plain;
        const char* coded;
    } cases[] = {{"", ""},
                 {"f", "Zg=="},
                 {"fo", "Zm8="},
                 {"foo", "Zm9v"},
                 {"foob", "Zm9vYg=="},
                 {"fooba", "Zm9vYmE="},
                 {"foobar", "Zm9vYmFy"}};
    for (const Case& c : cases) {
        char out[64] = {};
        int n = base64Encode(reinterpret_cast<const unsigned char*>(c.plain),
                             static_cast<int>(strlen(c.plain)), out);
        EXPECT_EQ(std::string(out, n), c.coded);
        unsigned char back[64] = {};
        n = base64Decode(c.coded, static_cast<int>(strlen(c.coded)), back);
        EXPECT_EQ(std::string(reinterpret_cast<char*>(back), n), c.plain);
    }
    unsigned char back[8];
    EXPECT_EQ(base64Decode("Z!==", 4, back), -1);
}

TEST(SmallHelpers, PipeBaseName) {
    char buf[64];
    ASSERT_EQ(daemonPipeBaseName_(buf, sizeof buf), 0);
    EXPECT_EQ(strncmp(buf, "roq", 3), 0);
    EXPECT_EQ(daemonPipeBaseName_(buf, 3), -1);
}

TEST(Processor, CpuidAndTheVmwareSignature) {
    cpuRegs r = {};
    EXPECT_EQ(cpuidLeaf(0, &r), 0);
#if defined(__x86_64__)
    EXPECT_GT(r.eax, 0u);  // the highest leaf
#endif
    pfCpuRegs sig;
    memcpy(&sig.ebx, "VMwa", 4);
    memcpy(&sig.ecx, "reVM", 4);
    memcpy(&sig.edx, "ware", 4);
    EXPECT_EQ(pfIsVmwareSignature(sig), 1);
    memcpy(&sig.edx, "WARE", 4);
    EXPECT_EQ(pfIsVmwareSignature(sig), 0);
    int guest = pfIsVmwareGuest();
    EXPECT_TRUE(guest == 0 || guest == 1);
}

}  // namespace
