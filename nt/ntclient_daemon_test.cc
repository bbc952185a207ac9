// The administration tools' client calls against a real cluster: each host
// in a network namespace of its own (testutil::NsCluster), the calls made
// as root on a host of the cluster, as a tool would make them.  Each
// request's reply and what it changed (the parameter file, the cluster
// file, the master's host list) are checked.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "nt/ntclient.h"
#include "tests/support/nsclient.h"
#include "tests/support/shortintervals.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"
#include "util/errors.h"

namespace {

using testutil::NsCluster;

// rqnode1 is the master (the only candidate) of type NTX64, rqnode2 a
// Linux host, rqnode3 of type NTX64; rqnode4 is in no cluster file but
// inside the dynamic-host address range.  Only rqnode1's daemon runs.
class NtClientDaemon : public ::testing::Test {
  protected:
    NtClientDaemon()
        : c_(4, std::string(testutil::kShortParams) + "NQX_HOST_ADDR_RANGE=10.210.*.4-9\n", 1) {}

    void SetUp() override {
        if (!c_.ok())
            ROQ_SKIP_OR_FAIL() << c_.why();
        c_.makeDynamic(3);
        // The master keeps its dynamic hosts in the host cache file there.
        const std::string work = c_.confDir() + "/work";
        ASSERT_EQ(mkdir(work.c_str(), 0755), 0);
        c_.addConfLines("ZEB_WORKDIR=" + work + "\n");
        const std::string shared = c_.confDir() + "/nqx.shared";
        std::string text = testutil::readFile(shared);
        text.replace(text.find("NTX64\n"), 6, "NTX64\nLINUX64\n");
        testutil::writeFile(shared, text);
        const std::string cluster = c_.confDir() + "/nqx.cluster.ns1";
        text = testutil::readFile(cluster);
        text.replace(text.find("rqnode2 X64 NTX64"), 17, "rqnode2 X64 LINUX64");
        testutil::writeFile(cluster, text);
        c_.failOnLogErrors([](const std::string& line) { ADD_FAILURE() << line; });
        ASSERT_TRUE(c_.start(0));
        ASSERT_GE(NsCluster::waitUntil(testutil::kStartMs,
                                       [&] { return testutil::clientMaster(c_, 0) == "rqnode1"; }),
                  0)
            << c_.logs();
        port_ = std::to_string(c_.port());
    }

    // fn's result and nqerrno as "rc errno", run as a program on node i.
    std::string call(int i, const std::function<int()>& fn) {
        return c_.onNode(i, [&]() -> std::string {
            nqerrno = 0;
            const int rc = fn();
            return std::to_string(rc) + " " + std::to_string(static_cast<int>(nqerrno));
        });
    }
    bool listed(const std::string& host) {
        const testutil::ClientHosts h = testutil::clientHosts(c_, 0, {});
        return h.err == 0 && h.has(host);
    }

    NsCluster c_;
    std::string port_;
};

TEST_F(NtClientDaemon, ClusterNameAndWindowsHostsComeFromTheMaster) {
    const std::string out = c_.onNode(1, [&]() -> std::string {
        char name[64] = "x";
        char all[64] = "x";
        char small[10] = "x";
        std::string r;
        r += std::to_string(ntGetClusterName("rqnode1", port_.c_str(), name, sizeof name)) + " " +
             name + "|";
        r += std::to_string(ntGetWinHosts("rqnode1", port_.c_str(), all, sizeof all)) + " " + all +
             "|";
        // The first name and its blank fit; the second does not.
        r += std::to_string(ntGetWinHosts("rqnode1", port_.c_str(), small, sizeof small)) + " " +
             small;
        return r;
    });
    EXPECT_EQ(out, "0 ns1|0 rqnode1 rqnode3|-1 rqnode1") << c_.logs();
}

TEST_F(NtClientDaemon, UpdatesReachTheMastersFiles) {
    const std::string conf = c_.confDir() + "/nqx.conf";
    const std::string cluster = c_.confDir() + "/nqx.cluster.ns1";

    // A null value is found only after the master was asked: nothing is
    // sent, the file stays as it was.
    const std::string before = testutil::readFile(conf);
    EXPECT_EQ(call(0,
                   [&] {
                       char* names[] = {const_cast<char*>("NQX_LOG_MASK")};
                       char* values[] = {nullptr};
                       return ntUpdateConf("rqnode1", port_.c_str(), 1, names, values);
                   }),
              "-1 " + std::to_string(NQE_BAD_ARGS));
    EXPECT_EQ(testutil::readFile(conf), before);

    // A value the setting's reader would not take is refused, and nothing
    // is written; one it takes is written.
    auto update = [&](const char* value) {
        return call(0, [&] {
            char* names[] = {const_cast<char*>("NQX_LOG_MASK")};
            char* values[] = {const_cast<char*>(value)};
            return ntUpdateConf("rqnode1", port_.c_str(), 1, names, values);
        });
    };
    EXPECT_NE(update("42"), "0 0") << c_.logs();
    EXPECT_EQ(testutil::readFile(conf), before);
    EXPECT_EQ(update("LOG_INFO"), "0 0") << c_.logs();
    EXPECT_NE(testutil::readFile(conf).find("NQX_LOG_MASK=LOG_INFO"), std::string::npos)
        << testutil::readFile(conf);

    EXPECT_EQ(call(0,
                   [&] {
                       char* names[] = {const_cast<char*>("nobody")};
                       return ntUpdateAdmins("rqnode1", port_.c_str(), 1, names);
                   }),
              "0 0")
        << c_.logs();
    const std::string admins = testutil::readFile(cluster);
    EXPECT_NE(admins.find("nobody"), std::string::npos) << admins;
}

// The master's checks of an update's new text run through a stand-in for
// the program that holds each check until the test lets it go, and
// tells when one began.
class NtClientSlowCheck : public NtClientDaemon {
  protected:
    void SetUp() override {
        dir_ = c_.confDir() + "/slowcheck";
        ASSERT_EQ(mkdir(dir_.c_str(), 0755), 0);
        const std::string program = dir_ + "/roq";
        testutil::writeFile(program,
                            "#!/bin/sh\n"
                            "touch \"" +
                                dir_ +
                                "/began.$$\"\n"
                                "while [ ! -e \"" +
                                dir_ +
                                "/go\" ]; do sleep 0.05; done\n"
                                "exec \"" +
                                testutil::binary() + "\" \"$@\"\n");
        ASSERT_EQ(chmod(program.c_str(), 0755), 0);
        c_.setNodeEnv(0, "ZEB_SERVERDIR", dir_);
        NtClientDaemon::SetUp();
    }
    // Both checks (of the new text and of the text as it stands) began.
    bool checkBegan() {
        int began = 0;
        if (DIR* d = opendir(dir_.c_str())) {
            while (const dirent* e = readdir(d))
                began += strncmp(e->d_name, "began.", 6) == 0 ? 1 : 0;
            closedir(d);
        }
        return began >= 2;
    }
    std::string dir_;
};

// The check takes longer than the client's receive time-out (2 s in the
// test cluster), which the call used to end with: the call returns the
// daemon's verdict once the check has judged, and the file holds the value.
TEST_F(NtClientSlowCheck, AnUpdateWaitsForTheChecksVerdict) {
    const std::string conf = c_.confDir() + "/nqx.conf";
    std::string result;
    std::thread caller([&] {
        result = call(0, [&] {
            char* names[] = {const_cast<char*>("NQX_LOG_MASK")};
            char* values[] = {const_cast<char*>("LOG_INFO")};
            return ntUpdateConf("rqnode1", port_.c_str(), 1, names, values);
        });
    });
    const long began = NsCluster::waitUntil(testutil::kStartMs, [&] { return checkBegan(); });
    EXPECT_GE(began, 0) << c_.logs();
    // Held until the client's own receive time-out has run out twice over.
    const auto heldFrom = std::chrono::steady_clock::now();
    NsCluster::waitUntil(60000, [&] {
        return std::chrono::steady_clock::now() - heldFrom > std::chrono::seconds(4);
    });
    EXPECT_EQ(testutil::readFile(conf).find("NQX_LOG_MASK=LOG_INFO"), std::string::npos);
    testutil::writeFile(dir_ + "/go", "");
    caller.join();
    EXPECT_EQ(result, "0 0") << c_.logs();
    EXPECT_NE(testutil::readFile(conf).find("NQX_LOG_MASK=LOG_INFO"), std::string::npos)
        << testutil::readFile(conf);
}

TEST_F(NtClientDaemon, AHostIsAddedAndRemoved) {
    ASSERT_FALSE(listed("rqnode4"));
    // A host outside the cluster's servers may not change the parameters.
    EXPECT_EQ(call(3,
                   [&] {
                       char* names[] = {const_cast<char*>("NQX_LOG_MASK")};
                       char* values[] = {const_cast<char*>("1")};
                       return ntUpdateConf("rqnode1", port_.c_str(), 1, names, values);
                   }),
              "-1 " + std::to_string(NQE_PERMISSION));
    c_.allowLogError("updateConfReq: Request from");

    // rqnode4 asks for itself, from inside the address range.
    EXPECT_EQ(call(3,
                   [&] {
                       char* names[] = {const_cast<char*>("model")};
                       char* values[] = {const_cast<char*>("X64")};
                       return ntAddHost("rqnode1", port_.c_str(), "rqnode4", 1, names, values);
                   }),
              "0 0")
        << c_.logs();
    EXPECT_TRUE(listed("rqnode4")) << c_.logs();

    // The master itself removes it.
    EXPECT_EQ(call(0, [&] { return ntRemoveHost("rqnode1", port_.c_str(), "rqnode4"); }), "0 0")
        << c_.logs();
    EXPECT_FALSE(listed("rqnode4")) << c_.logs();
}

}  // namespace
