// The daemon binary as an administrator meets it before it serves: the
// check of a configuration (-C) with the readers' findings by file and
// line, the host facts of -t and -T, and a start that cannot go on, which
// tells the terminal why.  Every run here ends by itself.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/roq/core/testsupport/notifysocket.h"
#include "tests/support/daemonproc.h"
#include "tests/support/skiporfail.h"
#include "tests/support/testutil.h"

namespace {

// One finished run: exit status as a shell sees it, and what it wrote.
struct Outcome {
    int status = -1;
    std::string out;  // standard output
    std::string err;  // standard error
};

// Cluster "d1": dhost1 (127.0.0.1) is the master candidate, dhost2
// (127.0.0.2) a server that is not.
class StartCheck : public ::testing::Test {
  protected:
    void SetUp() override {
        if (access(testutil::binary().c_str(), X_OK) != 0)
            ROQ_SKIP_OR_FAIL() << "no daemon binary at " << testutil::binary();
        // The master's work directory is part of a clean configuration:
        // without it the daemon warns that it cannot keep dynamic hosts.
        // So are the cluster's own cipher keys: with the built-in ones the
        // daemon warns at every start.
        testutil::writeFile(share_.file("keys"),
                            "AES_KEY=000102030405060708090a0b0c0d0e0f\nAES_IV="
                            "00000000000000000000000000000000\nDES_KEY=133457799BBCDFF1\n");
        chmod(share_.file("keys").c_str(), 0600);
        files_["nqx.conf"] =
            "NQX_ENABLE_ZEB=n\nNQX_CONFDIR=" + conf_.path() + "\nNQX_SERVERDIR=" + conf_.path() +
            "\nNQX_LOGDIR=" + logs_.path() + "\nNQB_SHAREDIR=" + share_.path() +
            "\nNQX_PASSWD_KEYFILE=" + share_.file("keys") + "\nNQX_RUNDIR=" + share_.file("run") +
            "\nNQX_ROQ_PORT=" + std::to_string(port_) + "\nNQX_MASTER_LIST=\"dhost1\"\n";
        mkdir(share_.file("d1").c_str(), 0755);
        files_["hosts"] = "127.0.0.1 dhost1\n127.0.0.2 dhost2\n";
        files_["nqx.shared"] =
            "Begin HostType\nTYPENAME\nNTX64\nEnd HostType\n"
            "Begin HostModel\nMODELNAME CPUFACTOR ARCHITECTURE\n"
            "X64 60 (EM64T_2400_IntelRXeon)\nEnd HostModel\n"
            "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
            "linux Boolean - - (Linux)\nEnd Resource\n"
            "Begin Cluster\nCLUSTERNAME SERVERS\nd1 (dhost1)\nEnd Cluster\n";
        files_["nqx.cluster.d1"] =
            "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n"
            "Begin Host\nHOSTNAME model type server RESOURCES\n"
            "dhost1 X64 NTX64 1 (linux)\ndhost2 X64 NTX64 1 (linux)\n"
            "End Host\n";
        testutil::writeFile(reg_.file("registry"), "");
    }

    void writeFiles() {
        for (const auto& f : files_)
            testutil::writeFile(conf_.file(f.first), f.second);
    }

    // Runs the binary with args as host me and waits for its end.
    Outcome runRoq(std::vector<std::string> args, const char* me = "dhost1",
                   std::map<std::string, std::string> env = {}, int waitSeconds = 120) {
        Outcome r;
        pid_t pid;
        if (!spawnRoq(&pid, args, me, env))
            return r;
        int status = 0;
        // A run that has not ended by then waits for something it should
        // not: it is killed and its status is -1.
        if (!testutil::waitChild(pid, &status, std::chrono::seconds(waitSeconds)))
            status = -1;
        r.status = status != -1 && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        r.out = testutil::readFile(logs_.file("out"));
        r.err = testutil::readFile(logs_.file("err"));
        return r;
    }

    // Starts the binary with args as host me, its output to "out" and "err"
    // of the log directory.
    bool spawnRoq(pid_t* pid, std::vector<std::string> args, const char* me,
                  std::map<std::string, std::string> env) {
        // Without a name the daemon is the machine's own host.
        std::vector<std::string> dropped;
        if (me != nullptr && *me != '\0')
            env["VIRTUAL_HOSTNAME"] = me;
        else
            dropped.push_back("VIRTUAL_HOSTNAME");
        env.emplace("NQX_GETCONF_TIMES", "1");
        env.emplace("NQX_GETCONF_INTERVAL", "1");
        if (env.count("ROQ_REGISTRY_FILE") == 0)
            env["ROQ_REGISTRY_FILE"] = reg_.file("registry");
        // Absolute: a launcher may start it from another directory.
        char full[PATH_MAX];
        args.insert(args.begin(), realpath(testutil::binary().c_str(), full) != nullptr
                                      ? std::string(full)
                                      : testutil::binary());
        args.insert(args.begin(), launcher_.begin(), launcher_.end());
        const std::string out = logs_.file("out"), err = logs_.file("err");
        unlink(out.c_str());
        unlink(err.c_str());
        return testutil::spawnWithOutput(pid, args, testutil::childEnvironment(env, dropped), out,
                                         err, O_TRUNC) == 0;
    }

    std::map<std::string, std::string> files_;
    testutil::TempDir conf_, logs_, reg_, share_;
    std::vector<std::string> launcher_;  // what runs the binary, if anything
    // A check binds the port it would serve: one that no other test holds.
    int port_ = testutil::freeTcpUdpPort(36999);
};

TEST_F(StartCheck, CheckModeReportsTheReadersFindings) {
    char cwd[PATH_MAX];  // where the runs start
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string longName(64, 'h');
    const std::string portLine = "NQX_ROQ_PORT=" + std::to_string(port_);
    const std::string kRemove = "\x01remove";
    struct Row {
        const char* what;
        const char* file;
        std::string from, to;  // the change of the file ("" from: append to)
        std::map<std::string, std::string> env;
        int status;
        std::vector<std::string> says;  // texts of standard error
    };
    const std::string cluster = "nqx.cluster.d1";
    const std::string clusterPath = conf_.file(cluster);
    const std::string sharedPath = conf_.file("nqx.shared");
    const std::string hostsPath = conf_.file("hosts");
    const Row rows[] = {
        {"a clean configuration", "hosts", "", "", {}, 0, {"Checking Done."}},
        {"an unknown host model",
         "nqx.cluster.d1",
         "dhost2 X64",
         "dhost2 NOSUCH",
         {},
         254,
         {clusterPath + "(7)", "NOSUCH", "Checking Done. Warning(s)/error(s) found."}},
        {"a host name of 64 characters",
         "nqx.cluster.d1",
         "End Host",
         longName + " X64 NTX64 1 (linux)\nEnd Host",
         {},
         254,
         {clusterPath + "(8)"}},
        {"a bad run window",
         "nqx.cluster.d1",
         "HOSTNAME model type server RESOURCES\ndhost1 X64 NTX64 1 (linux)\ndhost2 X64 NTX64 1 "
         "(linux)",
         "HOSTNAME model type server RESOURCES RUNWINDOW\ndhost1 X64 NTX64 1 (linux) ()\ndhost2 "
         "X64 NTX64 1 (linux) (junk)",
         {},
         254,
         {clusterPath + "(7)", "junk"}},
        {"a bad CPU factor in the shared file",
         "nqx.shared",
         "End HostModel",
         "SLOW fast (EM64T_1000_Slow)\nEnd HostModel",
         {},
         254,
         {sharedPath + "(8): Bad cpuFactor for host model SLOW"}},
        {"an address that is none in the hosts file",
         "hosts",
         "",
         "999.1.2.3 dhost9\n",
         {},
         254,
         {hostsPath + "(3): <999.1.2.3> is not an address"}},
        {"a truncated line in the hosts file",
         "hosts",
         "",
         "127.0.0.5",
         {},
         254,
         {hostsPath + "(3): address <127.0.0.5> without a host name"}},
        {"a port too large",
         "nqx.conf",
         portLine,
         "NQX_ROQ_PORT=99999",
         {},
         254,
         {"Invalid port number <99999>"}},
        {"a port that is no number",
         "nqx.conf",
         portLine,
         "NQX_ROQ_PORT=abc",
         {},
         254,
         {"Invalid port number <abc>"}},
        {"port 0", "nqx.conf", portLine, "NQX_ROQ_PORT=0", {}, 254, {"Invalid port number <0>"}},
        {"a negative port",
         "nqx.conf",
         portLine,
         "NQX_ROQ_PORT=-1",
         {},
         254,
         {"Invalid port number <-1>"}},
        {"a key file that cannot be read",
         "hosts",
         "",
         "",
         {{"ROQ_REGISTRY_FILE", reg_.path()}},
         254,
         {"cannot read the key file " + reg_.path()}},
        // Read before the log is open: the finding still reaches the check.
        {"a range past 65,536 names in the hosts file",
         "hosts",
         "",
         "127.0.0.9 big[1-999999999]\n",
         {},
         254,
         {hostsPath + "(3): host-name range big[1-999999999] stands for more than 65536 names",
          "Checking Done. Warning(s)/error(s) found."}},
        {"a stray line outside any section",
         "nqx.cluster.d1",
         "Begin Host",
         "stray words\nBegin Host",
         {},
         254,
         {"line 4 at file " + clusterPath + ": section begin expected, ignore line."}},
        {"a duplicate host line",
         "nqx.cluster.d1",
         "End Host",
         "dhost2 X64 NTX64 1 (linux)\nEnd Host",
         {},
         254,
         {clusterPath + "(8): You have duplicate host entries <dhost2>"}},
        // A check is no start that waits for its file: at once, 254.
        {"a syntax error in nqx.conf",
         "nqx.conf",
         "",
         "this is not a setting\n",
         {{"NQX_GETCONF_TIMES", "20"}, {"NQX_GETCONF_INTERVAL", "5"}},
         254,
         {conf_.file("nqx.conf") + "(10): syntax error",
          "Checking Done. Warning(s)/error(s) found."}},
        // What users get wrong most, and what a start would refuse or take
        // otherwise than written: each named by file (and line).
        {"a server column that is no number",
         "nqx.cluster.d1",
         "dhost2 X64 NTX64 1",
         "dhost2 X64 NTX64 x",
         {},
         254,
         {clusterPath + "(7): value <x> of column"}},
        {"a threshold that is no number",
         "nqx.cluster.d1",
         "HOSTNAME model type server RESOURCES\ndhost1 X64 NTX64 1 (linux)\ndhost2 X64 NTX64 1",
         "HOSTNAME model type server r1m RESOURCES\ndhost1 X64 NTX64 1 abc (linux)\ndhost2 X64 "
         "NTX64 1 2.5",
         {},
         254,
         {clusterPath + "(6): threshold <abc> of load index r1m"}},
        {"a threshold below zero",
         "nqx.cluster.d1",
         "HOSTNAME model type server RESOURCES\ndhost1 X64 NTX64 1 (linux)",
         "HOSTNAME model type server ut RESOURCES\ndhost1 X64 NTX64 1 -3 (linux)",
         {},
         254,
         {clusterPath + "(6): threshold <-3> of load index ut"}},
        {"an exchange interval past its bound",
         "nqx.cluster.d1",
         "",
         "Begin Parameters\nEXINTERVAL=99999999999\nEnd Parameters\n",
         {},
         254,
         {clusterPath + "(11): Invalid exchange interval in section parameters: 99999999999"}},
        {"start-up retries that are no number",
         "nqx.conf",
         "",
         "NQX_ROQ_STARTUP_RETRY_TIMES=abc\n",
         {},
         254,
         {"The value of NQX_ROQ_STARTUP_RETRY_TIMES <abc> is not valid"}},
        {"a start-up retry interval below zero",
         "nqx.conf",
         "",
         "NQX_ROQ_STARTUP_RETRY_INTERVAL=-7\n",
         {},
         254,
         {"The value of NQX_ROQ_STARTUP_RETRY_INTERVAL <-7> is not valid"}},
        {"no port (a misspelt key)",
         "nqx.conf",
         portLine,
         "NQX_ROQ_PROT=" + std::to_string(port_),
         {},
         254,
         {"initSock(): no port: NQX_ROQ_PORT is not set in " + conf_.file("nqx.conf"),
          "Set NQX_ROQ_PORT=<port> in " + conf_.file("nqx.conf")}},
        {"a master candidate that is no server",
         "nqx.cluster.d1",
         "dhost1 X64 NTX64 1",
         "dhost1 X64 NTX64 0",
         {},
         255,
         {"There is no valid host in NQX_MASTER_LIST",
          "NQX_MASTER_LIST=\"dhost1\" in " + conf_.file("nqx.conf") +
              " names no server of cluster d1: each candidate needs a line in the Host section "
              "of " +
              clusterPath}},
        {"a misspelt section in the cluster file",
         "nqx.cluster.d1",
         "Begin Host\n",
         "Begin Hots\n",
         {},
         255,
         {clusterPath + " has no Host section (its sections: ClusterAdmins(1), Hots(4))"}},
        {"no cluster file",
         "nqx.cluster.d1",
         "",
         kRemove,
         {},
         255,
         {clusterPath + " of cluster d1 cannot be opened (No such file or directory)"}},
        {"a misspelt cluster name in the shared file",
         "nqx.shared",
         "d1 (dhost1)",
         "dl (dhost1)",
         {},
         255,
         {conf_.file("nqx.cluster.dl") + " of cluster dl cannot be opened"}},
        {"no hosts file",
         "hosts",
         "",
         kRemove,
         {},
         255,
         {"no name resolves through the hosts file " + hostsPath + " (missing)"}},
        {"a misspelt host in the hosts file",
         "hosts",
         "127.0.0.1 dhost1",
         "127.0.0.1 dhots1",
         {},
         255,
         {"no name resolves through the hosts file " + hostsPath + " or"}},
        {"no master list",
         "nqx.conf",
         "NQX_MASTER_LIST=\"dhost1\"\n",
         "",
         {},
         255,
         {"NQX_MASTER_LIST is missing.",
          "main: " + conf_.file("nqx.conf") + " has no NQX_MASTER_LIST: add NQX_MASTER_LIST=\""}},
        {"blanks around the = of a setting",
         "nqx.conf",
         portLine,
         "NQX_ROQ_PORT = " + std::to_string(port_),
         {},
         254,
         {conf_.file("nqx.conf") + "(8): syntax error; the line is not a NAME=value setting (no "
                                   "blanks around the ="}},
        {"a port out of range",
         "nqx.conf",
         portLine,
         "NQX_ROQ_PORT=70000",
         {},
         254,
         {"Invalid port number <70000> specified for NQX_ROQ_PORT",
          "the nqx.conf file read is " + conf_.file("nqx.conf")}},
        {"a retry count that is no number",
         "nqx.conf",
         "",
         "NQX_ROQ_STARTUP_RETRY_TIMES=x\n",
         {},
         254,
         {"NQX_ROQ_STARTUP_RETRY_TIMES is read from " + conf_.file("nqx.conf") +
          " (or the environment): set it to a whole number from 0 to 1000 there"}},
        {"a log directory that is not there",
         "nqx.conf",
         "",
         "NQX_LOGDIR=" + logs_.file("nosuch") + "\n",
         {},
         254,
         {"the log directory " + logs_.file("nosuch") + " (NQX_LOGDIR) cannot be used",
          "create " + logs_.file("nosuch") + ", or set NQX_LOGDIR to a directory that is there"}},
        // What a start takes otherwise than written, as the start names it
        // (CheckAndStartAgree starts on the same files).
        {"a misspelt log mask",
         "nqx.conf",
         "",
         "NQX_LOG_MASK=LOG_INOF\n",
         {},
         254,
         {"Invalid log mask LOG_INOF defined in the nqx.conf file, system will default to "
          "LOG_WARNING. To change the log mask, modify the NQX_LOG_MASK setting",
          "NQX_LOG_MASK=LOG_INOF is read from " + conf_.file("nqx.conf")}},
        {"a key given twice",
         "nqx.conf",
         "",
         "NQX_ROQ_PORT=" + std::to_string(port_) + "\n",
         {},
         254,
         {"readfileconfenv: NQX_ROQ_PORT is given twice in " + conf_.file("nqx.conf") +
          ": line 8 (" + portLine + ") and line 10 (" + portLine +
          "); the later one counts: remove the line that does not"}},
        {"a relative log directory",
         "nqx.conf",
         "NQX_LOGDIR=" + logs_.path() + "\n",
         "NQX_LOGDIR=log\n",
         {},
         254,
         {"the log directory " + std::string(cwd) +
          "/log (NQX_LOGDIR) cannot be used: No such file or directory; NQX_LOGDIR=log (in " +
          conf_.file("nqx.conf") + " or the environment) is a relative path"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        std::string& text = files_[r.file];
        if (r.to == kRemove) {
            files_.erase(r.file);
            unlink(conf_.file(r.file).c_str());
        } else if (r.from.empty()) {
            text += r.to;
        } else {
            size_t at = text.find(r.from);
            ASSERT_NE(at, std::string::npos) << r.from;
            text.replace(at, r.from.size(), r.to);
        }
        writeFiles();
        Outcome got = runRoq({"-C", "-d", conf_.path()}, "dhost1", r.env);
        EXPECT_EQ(got.status, r.status) << got.err;
        for (const std::string& say : r.says)
            EXPECT_NE(got.err.find(say), std::string::npos) << say << "\n" << got.err;
    }
}

// A port that another process holds is a finding of the check: the start
// would fail on it.
TEST_F(StartCheck, CheckModeFindsABusyPort) {
    writeFiles();
    const int holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    ASSERT_EQ(bind(holder, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
    Outcome got = runRoq({"-C", "-d", conf_.path()});
    close(holder);
    EXPECT_EQ(got.status, 254) << got.err;
    EXPECT_NE(got.err.find("the port " + std::to_string(port_) +
                           " (NQX_ROQ_PORT) cannot be bound: UDP: Address already in use"),
              std::string::npos)
        << got.err;
    // Let go of, the same port passes.
    got = runRoq({"-C", "-d", conf_.path()});
    EXPECT_EQ(got.status, 0) << got.err;
}

TEST_F(StartCheck, CheckModeOnTheSampleFindsNothing) {
    for (const char* f : {"nqx.conf", "hosts", "nqx.shared", "nqx.cluster.sample"})
        testutil::writeFile(conf_.file(f), testutil::readFile(testutil::sampleConfDir() + "/" + f));
    // As the sample's own work directory has it, and with cipher keys of
    // the cluster's own (the sample uses the built-in ones, which a check
    // reports).
    mkdir(logs_.file("sample").c_str(), 0755);
    testutil::writeFile(conf_.file("nqx.conf"), testutil::readFile(conf_.file("nqx.conf")) +
                                                    "\nNQX_PASSWD_KEYFILE=" + share_.file("keys") +
                                                    "\n");
    Outcome got = runRoq({"-C", "-d", conf_.path()}, "roqhost1",
                         {{"NQX_ROQ_PORT", std::to_string(port_)},
                          {"NQX_CONFDIR", conf_.path()},
                          {"NQX_SERVERDIR", conf_.path()},
                          {"NQX_LOGDIR", logs_.path()},
                          {"NQB_SHAREDIR", logs_.path()}});
    EXPECT_EQ(got.status, 0) << got.err;
    EXPECT_NE(got.err.find("Checking Done."), std::string::npos) << got.err;
}

// A parameter file that is there but cannot be used ends the start at
// once, with the retries a start has by default (20, 5 seconds apart, which
// only a missing file waits for); in the foreground the terminal tells why,
// naming nqx.conf alone.  A missing one is waited for, by its own name.
TEST_F(StartCheck, AnUnusableParameterFileEndsTheStartAtOnce) {
    const std::string path = conf_.file("nqx.conf");
    struct Row {
        const char* what;
        std::string make;  // "text:<content>", "dir", "loop", "none"
        std::string says;
        std::map<std::string, std::string> env;
    };
    const std::map<std::string, std::string> byDefault = {{"NQX_GETCONF_TIMES", "20"},
                                                          {"NQX_GETCONF_INTERVAL", "5"}};
    const Row rows[] = {
        {"a garbage line", "text:NQX_ENABLE_ZEB=n\nthis is not a setting\n",
         path + "(2): syntax error", byDefault},
        {"a line of a megabyte", "text:NQX_ENABLE_ZEB=n\nNQX_X=" + std::string(1 << 20, 'x') + "\n",
         path + "(2): line too long", byDefault},
        {"an empty file", "text:", path + " is empty", byDefault},
        {"a directory", "dir", path + " is a directory", byDefault},
        {"a loop of symbolic links", "loop", "a loop of symbolic links", byDefault},
        {"no file (one try, a second apart)",
         "none",
         "no nqx.conf in " + conf_.path() + " or ",
         {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        writeFiles();
        unlink(path.c_str());
        rmdir(path.c_str());
        if (r.make.rfind("text:", 0) == 0) {
            testutil::writeFile(path, r.make.substr(5));
        } else if (r.make == "dir") {
            ASSERT_EQ(mkdir(path.c_str(), 0755), 0);
        } else if (r.make == "loop") {
            ASSERT_EQ(symlink(path.c_str(), path.c_str()), 0);
        }
        // A wait for the file would take 100 seconds.
        Outcome got = runRoq({"-d", conf_.path()}, "dhost1", r.env, 30);
        EXPECT_EQ(got.status, 255) << got.err;
        EXPECT_NE(got.err.find(r.says), std::string::npos) << got.err;
        EXPECT_NE(got.err.find("ROQ has exited due to a fatal error."), std::string::npos)
            << got.err;
        EXPECT_EQ(got.err.find("zeb.conf"), std::string::npos) << got.err;
        if (r.make != "none") {
            EXPECT_EQ(got.err.find("waiting for the parameter file"), std::string::npos) << got.err;
        }
        unlink(path.c_str());
        rmdir(path.c_str());
    }
}

// The cipher-key file is read once the log, or in a check the terminal,
// takes its faults: a check and a start both name the file and what is
// wrong with it.
TEST_F(StartCheck, KeyFileFaultsNameTheFileAndTheReason) {
    const std::string keys = share_.file("keys");
    const std::string good = testutil::readFile(keys);
    struct Row {
        const char* what;
        std::function<void()> make;
        std::string says;
    };
    auto content = [&](const std::string& text) {
        return [&keys, text] {
            testutil::writeFile(keys, text);
            chmod(keys.c_str(), 0600);
        };
    };
    const Row rows[] = {
        {"no file", [&] { unlink(keys.c_str()); }, "No such file or directory"},
        {"a key that is no hexadecimal number", content("AES_KEY=zz\n"),
         "bad line 1 in the cipher-key file <" + keys + ">: AES_KEY must be 32 hexadecimal digits"},
        {"a short DES key", content(good + "DES_KEY=1334\n"),
         "bad line 4 in the cipher-key file <" + keys + ">: DES_KEY must be 16 hexadecimal digits"},
        {"an unknown name", content("AES_KEX=000102030405060708090a0b0c0d0e0f\n"),
         "<AES_KEX> is none of AES_KEY, AES_IV and DES_KEY"},
        {"mode 0644", [&] { chmod(keys.c_str(), 0644); }, "its mode is 0644"},
        {"another user's file", [&] { ASSERT_EQ(chown(keys.c_str(), 65534, 65534), 0); },
         "it belongs to uid 65534, not to root"},
        {"a directory",
         [&] {
             unlink(keys.c_str());
             mkdir(keys.c_str(), 0700);
         },
         "it is a directory"},
        {"a symbolic link",
         [&] {
             testutil::writeFile(keys + ".real", good);
             chmod((keys + ".real").c_str(), 0600);
             unlink(keys.c_str());
             ASSERT_EQ(symlink((keys + ".real").c_str(), keys.c_str()), 0);
         },
         "a symbolic link is not taken"},
        {"a weak DES key",
         content("AES_KEY=000102030405060708090a0b0c0d0e0f\nDES_KEY=0101010101010101\n"),
         "the DES key of the cipher-key file <" + keys +
             "> is weak: write another DES_KEY of 16 hexadecimal digits there"},
    };
    writeFiles();
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        for (const char* mode : {"-C", "start"}) {
            SCOPED_TRACE(mode);
            rmdir(keys.c_str());
            unlink(keys.c_str());
            testutil::writeFile(keys, good);
            chmod(keys.c_str(), 0600);
            r.make();
            std::vector<std::string> args = {"-d", conf_.path()};
            if (std::string(mode) == "-C")
                args.insert(args.begin(), "-C");
            Outcome got = runRoq(args);
            EXPECT_EQ(got.status, 255) << got.err;
            EXPECT_NE(got.err.find("readAesConf: "), std::string::npos) << got.err;
            EXPECT_NE(got.err.find("<" + keys + ">"), std::string::npos) << got.err;
            EXPECT_NE(got.err.find(r.says), std::string::npos) << r.says << "\n" << got.err;
            EXPECT_NE(got.err.find("roq readAesConf error, exit."), std::string::npos) << got.err;
        }
    }
    rmdir(keys.c_str());
    unlink(keys.c_str());
    testutil::writeFile(keys, good);
    chmod(keys.c_str(), 0600);
}

// A check run by an ordinary user makes the checks of the running user that
// a start by that user makes, and says what it cannot judge.
TEST_F(StartCheck, ACheckByAnOrdinaryUserJudgesThatUser) {
    const char* setpriv = "/usr/bin/setpriv";
    if (access(setpriv, X_OK) != 0)
        ROQ_SKIP_OR_FAIL() << "no " << setpriv;
    char name[256] = {};
    ASSERT_EQ(gethostname(name, sizeof name - 1), 0);
    const std::string self = name;
    // The user reads the configuration; the key file is its own.
    for (const testutil::TempDir* d : {&conf_, &logs_, &reg_, &share_})
        ASSERT_EQ(chmod(d->path().c_str(), 0755), 0);
    chmod(share_.file("d1").c_str(), 0777);
    ASSERT_EQ(chown(share_.file("keys").c_str(), 65534, 65534), 0);
    chmod(reg_.file("registry").c_str(), 0644);
    launcher_ = {setpriv, "--reuid=65534", "--regid=65534", "--clear-groups"};
    struct Row {
        const char* what;
        bool ownName;  // the machine's own host name, not a virtual one
        std::vector<std::string> says;
    };
    const Row rows[] = {
        {"the machine's own host",
         true,
         {"checkExecutionUser(): The user who installed on this host had limited permissions",
          "checkExecutionUser(): a start by this user (uid 65534) would end here: start the "
          "daemon as root.",
          "a reserved port (512-1023) cannot be bound as uid 65534"}},
        {"a virtual host",
         false,
         {"checkExecutionUser(): the account (uid 65534) is not checked",
          "a reserved port (512-1023) cannot be bound as uid 65534"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        std::map<std::string, std::string> files = files_;
        if (r.ownName) {
            for (auto& f : files)
                for (size_t at; (at = f.second.find("dhost1")) != std::string::npos;)
                    f.second.replace(at, 6, self);
        }
        for (const auto& f : files) {
            testutil::writeFile(conf_.file(f.first), f.second);
            chmod(conf_.file(f.first).c_str(), 0644);
        }
        Outcome got = runRoq({"-C", "-d", conf_.path()}, r.ownName ? "" : "dhost1");
        EXPECT_EQ(got.status, 254) << got.err;
        for (const std::string& say : r.says)
            EXPECT_NE(got.err.find(say), std::string::npos) << say << "\n" << got.err;
        EXPECT_NE(got.err.find("Checking Done. Warning(s)/error(s) found."), std::string::npos)
            << got.err;
    }
}

// A log directory that is not there: the log goes to the temporary
// directory, as the start line says, and keeps taking lines there.
TEST_F(StartCheck, AMissingLogDirectoryLogsToTheTemporaryDirectory) {
    testutil::TempDir tmp;
    const std::string missing = logs_.file("nosuch");
    std::string& conf = files_["nqx.conf"];
    const std::string logLine = "NQX_LOGDIR=" + logs_.path() + "\n";
    conf.replace(conf.find(logLine), logLine.size(),
                 "NQX_LOGDIR=" + missing + "\nNQX_LOG_MASK=LOG_INFO\n");
    writeFiles();
    std::map<std::string, std::string> env = {{"VIRTUAL_HOSTNAME", "dhost1"},
                                              {"TMPDIR", tmp.path()},
                                              {"ROQ_REGISTRY_FILE", reg_.file("registry")}};
    const std::string err = logs_.file("err");
    pid_t pid;
    ASSERT_EQ(
        testutil::spawnWithOutput(&pid, {testutil::binary(), "-d", conf_.path()},
                                  testutil::childEnvironment(env), logs_.file("out"), err, O_TRUNC),
        0);
    const std::string fallback = tmp.file("roq.log.dhost1.txt");
    auto waitForText = [](const std::string& path, const std::string& text) {
        for (testutil::Deadline d(std::chrono::seconds(60)); !d.passed();) {
            if (testutil::readFile(path).find(text) != std::string::npos)
                return true;
            usleep(20000);
        }
        return false;
    };
    const bool started = waitForText(err, "started in cluster d1");
    EXPECT_TRUE(started) << testutil::readFile(err);
    const std::string said = testutil::readFile(err);
    EXPECT_NE(said.find("the log directory " + missing + " cannot be used"), std::string::npos)
        << said;
    EXPECT_NE(said.find("; log " + fallback + "\n"), std::string::npos) << said;
    EXPECT_EQ(said.find("cannot use the log file"), std::string::npos) << said;
    EXPECT_NE(testutil::readFile(fallback).find("Roq starting..."), std::string::npos);
    const size_t before = testutil::readFile(fallback).size();
    kill(pid, SIGTERM);
    int status = 0;
    ASSERT_TRUE(testutil::waitChild(pid, &status, std::chrono::seconds(60)));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    const std::string text = testutil::readFile(fallback);
    EXPECT_GT(text.size(), before);
    EXPECT_NE(text.find("Service received STOP control", before), std::string::npos) << text;
}

TEST_F(StartCheck, HostFactsOnACandidateAndOnAHostThatIsNot) {
    for (const char* f : {"nqx.conf", "hosts", "nqx.shared", "nqx.cluster.sample"})
        testutil::writeFile(conf_.file(f), testutil::readFile(testutil::sampleConfDir() + "/" + f));
    const std::map<std::string, std::string> sample = {{"NQX_CONFDIR", conf_.path()},
                                                       {"NQX_SERVERDIR", conf_.path()},
                                                       {"NQX_LOGDIR", logs_.path()},
                                                       {"NQB_SHAREDIR", logs_.path()}};
    for (const char* opt : {"-t", "-T"}) {
        SCOPED_TRACE(opt);
        Outcome got = runRoq({opt, "-d", conf_.path()}, "roqhost1", sample);
        EXPECT_EQ(got.status, 0) << got.err;
        for (const char* line :
             {"Host Type             : NTX64\n", "Host Architecture     : ",
              "Total NUMA Nodes      : ", "Total Processors      : ", "Total Cores           : ",
              "Total Threads         : ", "Matched Type          : NTX64\n",
              "Matched Architecture  : ", "Matched Model         : X64\n",
              "CPU Factor            : 60.0\n"})
            EXPECT_NE(got.out.find(line), std::string::npos) << line << "\n" << got.out;
        EXPECT_EQ(got.out.find("Hardware Topology     :\n") != std::string::npos, opt[1] == 'T')
            << got.out;
        EXPECT_EQ(got.out.find("slave-only"), std::string::npos) << got.out;
    }

    // dhost2 of cluster d1 is not in the master list.
    writeFiles();
    for (const char* opt : {"-t", "-T"}) {
        SCOPED_TRACE(opt);
        Outcome got = runRoq({opt, "-d", conf_.path()}, "dhost2");
        EXPECT_EQ(got.status, 0) << got.err;
        EXPECT_NE(got.out.find("Host Type             : NTX64\n"), std::string::npos) << got.out;
        EXPECT_NE(got.out.find("Current host is a slave-only ROQ host\n"), std::string::npos)
            << got.out;
        EXPECT_EQ(got.out.find("Matched Model"), std::string::npos) << got.out;
    }
}

// The counts of -t and -T come from the topology tree (here a synthetic
// machine of two NUMA nodes the topology library is told to describe),
// whatever NQX_NCPUS says, and the matched architecture is the word of the
// model's list that matched this host.
TEST_F(StartCheck, HostFactsOnASyntheticTwoNodeTopology) {
    writeFiles();
    const std::map<std::string, std::string> machine = {
        {"HWLOC_SYNTHETIC", "numa:2(memory=2GiB) pack:1 core:2 pu:2"},
        {"NQX_NCPUS", "99999999999"}};
    Outcome first = runRoq({"-t", "-d", conf_.path()}, "dhost1", machine);
    ASSERT_EQ(first.status, 0) << first.err;
    const std::string archLine = "Host Architecture     : ";
    const size_t at = first.out.find(archLine);
    ASSERT_NE(at, std::string::npos) << first.out;
    const size_t from = at + archLine.size();
    const std::string arch = first.out.substr(from, first.out.find(" \n", from) - from);

    // The model lists another architecture first.
    if (!arch.empty()) {
        const std::string model = "X64 60 (EM64T_2400_IntelRXeon)";
        std::string& shared = files_["nqx.shared"];
        shared.replace(shared.find(model), model.size(),
                       "X64 60 (EM64T_1000_SomeOtherProcessor " + arch + ")");
        writeFiles();
    }
    for (const char* opt : {"-t", "-T"}) {
        SCOPED_TRACE(opt);
        Outcome got = runRoq({opt, "-d", conf_.path()}, "dhost1", machine);
        EXPECT_EQ(got.status, 0) << got.err;
        for (const char* line : {"Total NUMA Nodes      : 2 \n", "Total Processors      : 2 \n",
                                 "Total Cores           : 4 \n", "Total Threads         : 8 \n",
                                 "Matched Model         : X64\n"})
            EXPECT_NE(got.out.find(line), std::string::npos) << line << "\n" << got.out;
        if (!arch.empty()) {
            EXPECT_NE(got.out.find("Matched Architecture  : " + arch + "\n"), std::string::npos)
                << got.out;
        }
        EXPECT_EQ(got.err.find("runtime error"), std::string::npos) << got.err;
        if (opt[1] == 'T') {
            EXPECT_NE(got.out.find("Hardware Topology     :\n"), std::string::npos) << got.out;
        }
    }
}

// The sample's parameter file gives its directories relative to the
// clone's top.  Started from another directory, as a host the sample
// cluster does not have (the machine's own name), the check and the start
// take them from that directory, and say so: the setting as written and
// the directory it was taken from.
TEST_F(StartCheck, TheSamplesRelativeSettingsFromAnotherDirectory) {
    testutil::TempDir elsewhere;
    const std::string sample = testutil::sampleConfDir();
    const std::string nqx = sample + "/nqx.conf";
    ASSERT_NE(testutil::readFile(nqx).find("\nNQX_CONFDIR=sample/conf\n"), std::string::npos);
    // (Its own log goes where the test looks, not to /tmp.)
    const std::map<std::string, std::string> env = {{"NQX_LOGDIR", logs_.path()}};
    launcher_ = {"/usr/bin/env", "-C", elsewhere.path()};
    for (const bool check : {true, false}) {
        SCOPED_TRACE(check ? "-C" : "start");
        std::vector<std::string> args = {"-d", sample};
        if (check)
            args.insert(args.begin(), "-C");
        const Outcome got = runRoq(args, "", env, 60);
        EXPECT_EQ(got.status, 255) << got.err;
        EXPECT_NE(got.err.find("no name resolves through the hosts file " + elsewhere.path() +
                               "/sample/conf/hosts (missing)"),
                  std::string::npos)
            << got.err;
        EXPECT_NE(got.err.find("NQX_CONFDIR=sample/conf (in " + nqx +
                               " or the environment) is a relative path, taken from the "
                               "directory the program was started in, " +
                               elsewhere.path() + ": write it as an absolute path"),
                  std::string::npos)
            << got.err;
    }
    launcher_.clear();
}

// A hosts file that is a directory is named as what it is, before the
// master list is found to have no host the daemon can resolve.
TEST_F(StartCheck, AHostsFileThatIsADirectoryIsNamed) {
    writeFiles();
    const std::string hosts = conf_.file("hosts");
    ASSERT_EQ(unlink(hosts.c_str()), 0);
    ASSERT_EQ(mkdir(hosts.c_str(), 0755), 0);
    Outcome got = runRoq({"-d", conf_.path()});
    EXPECT_EQ(got.status, 255);
    EXPECT_NE(got.err.find("cannot read the hosts file " + hosts + ": Is a directory"),
              std::string::npos)
        << got.err;
    rmdir(hosts.c_str());
}

// A unit of the operator's own with Type=notify that leaves out -S: the
// start says that the manager will hear nothing (here a bad port ends it
// soon after), and the manager indeed hears nothing.
TEST_F(StartCheck, ANotifySocketWithoutServiceModeIsWarnedOf) {
    std::string& conf = files_["nqx.conf"];
    const std::string portLine = "NQX_ROQ_PORT=" + std::to_string(port_);
    conf.replace(conf.find(portLine), portLine.size(), "NQX_ROQ_PORT=70000");
    writeFiles();
    testutil::NotifySocket notify;
    Outcome got = runRoq({"-d", conf_.path()}, "dhost1", {{"NOTIFY_SOCKET", notify.path}});
    EXPECT_EQ(got.status, 255);
    EXPECT_NE(got.err.find("NOTIFY_SOCKET is set (a service manager waits for this daemon's "
                           "readiness) but the daemon was started without -S"),
              std::string::npos)
        << got.err;
    EXPECT_TRUE(notify.messages().empty());
}

// A service that a bad port ends tells the service manager the error
// itself, not the line beside it that names the file read.
TEST_F(StartCheck, AServiceStoppedByABadPortCarriesTheError) {
    std::string& conf = files_["nqx.conf"];
    const std::string portLine = "NQX_ROQ_PORT=" + std::to_string(port_);
    conf.replace(conf.find(portLine), portLine.size(), "NQX_ROQ_PORT=70000");
    writeFiles();
    testutil::NotifySocket notify;
    Outcome got = runRoq({"-d", conf_.path(), "-S"}, "dhost1", {{"NOTIFY_SOCKET", notify.path}});
    EXPECT_EQ(got.status, 255);
    std::string stopped;
    for (const std::string& m : notify.messages())
        if (m.find("STOPPING=1") != std::string::npos)
            stopped = m;
    EXPECT_NE(stopped.find("STATUS=Stopped, exit code -1: "), std::string::npos) << stopped;
    EXPECT_NE(stopped.find("Invalid port number <70000> specified for NQX_ROQ_PORT"),
              std::string::npos)
        << stopped;
    EXPECT_EQ(stopped.find("file read is"), std::string::npos) << stopped;
}

// A check (-C) and a start of the same files name the same finding: the
// check reads every setting and path as the start does, in the directory
// the start works in (the program's), and LOG_TRACE is LOG_DEBUG to both.
// The mistakes a newcomer makes when a name does not match are named by
// the file or the setting at fault, what was read instead and what to
// change.  A start that comes up serves until the test stops it; the
// others end by themselves, the waits they have cut short through their
// parameters.
TEST_F(StartCheck, CheckAndStartAgree) {
    testutil::TempDir tmp;
    const std::map<std::string, std::string> inTmp = {{"TMPDIR", tmp.path()}};
    const std::string nqx = conf_.file("nqx.conf");
    const std::string kUp = "started in cluster d1";  // a start that serves
    // asMachine: root, as the machine's own host (no virtual host name).
    enum Who { asRoot, asNobody, asMachine };
    // How the configuration directory is given: absolute; relative from
    // the directory that holds it (a clone's top); relative from a sibling
    // directory; not at all (NQX_ENVDIR or the system root decide).
    enum Dir { absoluteDir, fromParent, fromSibling, noDir };
    struct Row {
        const char* what;
        const char* file;
        std::string from, to;  // the change of the file ("" from: append to)
        std::map<std::string, std::string> env;
        int checkStatus;
        int startStatus;                // 0: the start comes up and serves
        std::vector<std::string> says;  // in both runs' standard error
        std::vector<std::string> never;
        Who who = asRoot;
        bool holdPort = false;
        std::string logFile = "";  // where the start logs, read with its output
        bool debugLog = false;     // the start logs at LOG_DEBUG
        Dir dir = absoluteDir;
        std::string readOnly = "";  // a directory both runs see mounted read-only
        std::string full = "";      // a directory both runs see as a full file system
        std::map<std::string, std::string> more = {};  // further files of the directory
        std::string readOnlyHolds = "";  // a directory made in readOnly before it is mounted so
        std::string dirAt = "";          // a directory both runs find at this path
        std::string linkAt = "";         // a symbolic link both runs find at this path
    };
    char machine[256] = {};
    ASSERT_EQ(gethostname(machine, sizeof machine - 1), 0);
    testutil::TempDir emptyRoot;  // a system root without nqx.conf
    // The shared file with a static numeric resource.
    std::string withSlots = files_["nqx.shared"];
    withSlots.insert(withSlots.find("End Resource"), "licences Numeric - Y (licences)\n");
    const std::string confName = conf_.path().substr(conf_.path().rfind('/') + 1);
    char cwd[PATH_MAX];
    ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
    const std::string here = cwd;  // where the runs start (without a launcher's own)
    // The cluster's keys, saved by an editor that writes a byte-order mark.
    testutil::writeFile(share_.file("keys.bom"),
                        "\xEF\xBB\xBF" + testutil::readFile(share_.file("keys")));
    ASSERT_EQ(chmod(share_.file("keys.bom").c_str(), 0600), 0);
    const std::string logFile = logs_.file("roq.log.dhost1.txt");
    const std::string roShare = share_.file("roshare");
    const Row rows[] = {
        // The start works in the program's directory: the directory it was
        // given, and every file it leads to, still mean the same there.
        {"a relative -d from the directory that holds it",
         "hosts",
         "",
         "",
         {},
         0,
         0,
         {nqx},
         {"readAesConf", "cannot be read"},
         asRoot,
         false,
         "",
         false,
         fromParent},
        {"a relative -d from a sibling directory",
         "hosts",
         "",
         "",
         {},
         0,
         0,
         {nqx},
         {"readAesConf", "cannot be read"},
         asRoot,
         false,
         "",
         false,
         fromSibling},
        // Files saved as UTF-8 "with signature": the mark is no part of
        // their first line.
        {"a byte-order mark in the cluster file",
         "nqx.cluster.d1",
         "Begin ClusterAdmins",
         "\xEF\xBB\xBF"
         "Begin ClusterAdmins",
         {},
         0,
         0,
         {},
         {"section begin expected", "ClusterAdmins section missing"}},
        {"a byte-order mark in the hosts file",
         "hosts",
         "127.0.0.1 dhost1",
         "\xEF\xBB\xBF"
         "127.0.0.1 dhost1",
         {},
         0,
         0,
         {},
         {"is not an address", "resolves to no host"}},
        {"a byte-order mark in the shared file",
         "nqx.shared",
         "Begin HostType",
         "\xEF\xBB\xBF"
         "Begin HostType",
         {},
         0,
         0,
         {},
         {"section begin expected", "section missing"}},
        // What the start would fall back from or fail on, tried by the
        // check as the start tries it.
        {"a read-only log directory",
         "nqx.conf",
         "NQX_LOGDIR=" + logs_.path() + "\n",
         "NQX_LOGDIR=" + logs_.file("ro") + "\n",
         inTmp,
         254,
         0,
         // The check names the setting and the file it is in, besides.
         {"the log file " + logs_.file("ro") + "/roq.log.dhost1.txt", ": Read-only file system; ",
          tmp.file("roq.log.dhost1.txt") + " instead"},
         {},
         asRoot,
         false,
         tmp.file("roq.log.dhost1.txt"),
         false,
         absoluteDir,
         logs_.file("ro")},
        {"a full log file system",
         "nqx.conf",
         "NQX_LOGDIR=" + logs_.path() + "\n",
         // (A start that logs nothing would not find out.)
         "NQX_LOGDIR=" + logs_.file("full") + "\nNQX_LOG_MASK=LOG_INFO\n",
         {},
         254,
         0,
         {"the log file " + logs_.file("full") + "/roq.log.dhost1.txt",
          ": No space left on device"},
         {},
         asRoot,
         false,
         "",
         false,
         absoluteDir,
         "",
         logs_.file("full")},
        {"a read-only share directory",
         "nqx.conf",
         "NQB_SHAREDIR=" + share_.path() + "\n",
         "NQB_SHAREDIR=" + roShare + "\n",
         {},
         254,
         0,
         {"openHostCacheFile: mkdir(" + roShare + "/d1/logdir)", "Read-only file system",
          roShare + "/d1 is on a read-only file system: mount it read-write, or set the setting "
                    "to a directory that holds it."},
         {"create " + roShare},
         asRoot,
         false,
         "",
         false,
         absoluteDir,
         roShare,
         "",
         {},
         "d1"},
        {"a directory at the log file's path",
         "hosts",
         "",
         "",
         inTmp,
         254,
         0,
         {"the log file " + logFile, "cannot be used: Is a directory; ",
          tmp.file("roq.log.dhost1") + " instead"},
         {},
         asRoot,
         false,
         "",
         false,
         absoluteDir,
         "",
         "",
         {},
         "",
         logFile},
        {"the log file a symbolic link",
         "hosts",
         "",
         "",
         inTmp,
         254,
         0,
         {logFile, ": it is a symbolic link", "remove", "(the daemon makes the file itself)"},
         {"event log"},
         asRoot,
         false,
         "",
         false,
         absoluteDir,
         "",
         "",
         {},
         "",
         "",
         logFile},
        {"a key file with a byte-order mark",
         "nqx.conf",
         "NQX_PASSWD_KEYFILE=" + share_.file("keys") + "\n",
         "NQX_PASSWD_KEYFILE=" + share_.file("keys.bom") + "\n",
         {},
         0,
         0,
         {},
         {"readAesConf", "bad line", "cipher-key file"}},
        // The machine's own host (no virtual host name) and dhost2 on
        // loopback addresses: one of them is not where the file says.
        {"a loopback address for a cluster host in a two-host cluster",
         "hosts",
         "",
         "",
         {},
         254,
         0,
         {conf_.file("hosts") + "(1): \"127.0.0.1 " + std::string(machine) + "\" gives " + machine +
              " a loopback address",
          conf_.file("hosts") + "(2): \"127.0.0.2 dhost2\" gives dhost2 a loopback address",
          "in a cluster of 2 hosts", "Give each host its own address there"},
         {},
         asMachine},
        // What a newcomer writes, and what the message says to change.
        {"a master list with a comma",
         "nqx.conf",
         "NQX_MASTER_LIST=\"dhost1\"",
         "NQX_MASTER_LIST=\"dhost1,\"",
         {},
         255,
         255,
         {"<dhost1,> resolves to no host",
          "the names of the list are separated by blanks, not commas: write \"dhost1 \""},
         {}},
        {"a zeb.conf lacking its keys",
         "nqx.conf",
         "NQX_ENABLE_ZEB=n\n",
         "",
         {},
         254,
         255,
         {"There is either a configuration error in zeb.conf or some mandatory parameters are "
          "missing",
          conf_.file("zeb.conf") +
              " lacks ZEB_CONFDIR, ZEB_SERVERDIR, and ZEB_WORKDIR: add each as KEY=<directory> "
              "there",
          "adds NQX_ENABLE_ZEB=n to " + nqx},
         {},
         asRoot,
         false,
         "",
         false,
         absoluteDir,
         "",
         "",
         {{"zeb.conf", "ZEB_LOG_MASK=LOG_WARNING\n"}}},
        {"a static shared resource in a Host row without a value",
         "nqx.cluster.d1",
         "dhost2 X64 NTX64 1 (linux)",
         "dhost2 X64 NTX64 1 (linux licences)",
         {},
         254,
         0,
         {"Value must be defined for static resource; ignoring resource <licences>",
          "write it in the Host row's RESOURCES column as <name>=<value>"},
         {},
         asRoot,
         false,
         "",
         false,
         absoluteDir,
         "",
         "",
         {{"nqx.shared", withSlots}}},
        {"a missing share directory",
         "nqx.conf",
         "NQB_SHAREDIR=" + share_.path() + "\n",
         "NQB_SHAREDIR=" + share_.file("nosuch") + "\n",
         {},
         254,
         0,
         {"mkdir(" + share_.file("nosuch") + "/d1/logdir)",
          "NQB_SHAREDIR=" + share_.file("nosuch") + " (in " + nqx + " or the environment)",
          "create " + share_.file("nosuch") + "/d1"},
         {}},
        {"NQX_ENVDIR naming a file, without -d",
         "hosts",
         "",
         "",
         {{"NQX_ENVDIR", conf_.file("hosts")}, {"SYSTEMROOT", conf_.path()}},
         254,
         0,
         {"main: NQX_ENVDIR=" + conf_.file("hosts") +
          " (in the environment) is a file, not a directory: it is passed over, and the "
          "parameter file read is " +
          nqx + ". Set NQX_ENVDIR to the directory that holds nqx.conf, or unset it."},
         {"Not a directory"},
         asRoot,
         false,
         "",
         false,
         noDir},
        {"NQX_ENVDIR naming a file, without -d, and no nqx.conf elsewhere",
         "hosts",
         "",
         "",
         {{"NQX_ENVDIR", conf_.file("hosts")}, {"SYSTEMROOT", emptyRoot.path()}},
         254,
         255,
         {"main: NQX_ENVDIR=" + conf_.file("hosts") +
          " (in the environment) is a file, not a directory: it is passed over, and nqx.conf "
          "is looked for in " +
          emptyRoot.file("nqx.conf") +
          ". Set NQX_ENVDIR to the directory that holds nqx.conf, or unset it."},
         {"Not a directory"},
         asRoot,
         false,
         "",
         false,
         noDir},
        {"a misspelt log mask",
         "nqx.conf",
         "",
         "NQX_LOG_MASK=LOG_INOF\n",
         inTmp,
         254,
         0,
         {"NQX_LOG_MASK=LOG_INOF is read from " + nqx},
         {"cannot use the log file", "is not valid"},
         asRoot,
         false,
         logs_.file("roq.log.dhost1.txt")},
        // Taken from the directory the daemon was started in (the test's),
        // also once the start works in the program's.
        {"a relative log directory",
         "nqx.conf",
         "NQX_LOGDIR=" + logs_.path() + "\n",
         "NQX_LOGDIR=log.relative\n",
         inTmp,
         254,
         0,
         {"the log directory " + here + "/log.relative",
          "NQX_LOGDIR=log.relative (in " + nqx +
              " or the environment) is a relative path, taken from the directory the program "
              "was started in, " +
              here + ": write it as an absolute path"},
         {"cannot use the log file", "is not valid"},
         asRoot,
         false,
         tmp.file("roq.log.dhost1.txt")},
        {"LOG_TRACE",
         "nqx.conf",
         "",
         "NQX_LOG_MASK=LOG_TRACE\n",
         inTmp,
         0,
         0,
         {"The log mask has now been automatically set to LOG_DEBUG."},
         {"cannot use the log file", "is not valid"},
         asRoot,
         false,
         logs_.file("roq.log.dhost1.txt"),
         true},
        {"no NQX_ENABLE_ZEB",
         "nqx.conf",
         "NQX_ENABLE_ZEB=n\n",
         "",
         {},
         254,
         255,
         {"initenv_:fopen(",
          nqx +
              " has no NQX_ENABLE_ZEB=n, so the daemon also reads the "
              "orchestration layer's parameter file zeb.conf, which is in none of "
              "the places searched: " +
              conf_.file("zeb.conf") + ", then ",
          "add the line NQX_ENABLE_ZEB=n to " + nqx},
         {}},
        {"a byte-order mark in front of NQX_ENABLE_ZEB=n",
         "nqx.conf",
         "NQX_ENABLE_ZEB=n\n",
         "\xEF\xBB\xBFNQX_ENABLE_ZEB=n\n",
         {},
         0,
         0,
         {},
         {"zeb.conf"}},
        {"a master list of addresses",
         "nqx.conf",
         "NQX_MASTER_LIST=\"dhost1\"",
         "NQX_MASTER_LIST=\"127.0.0.1 127.0.0.2\"",
         {},
         0,
         0,
         {},
         {"slave-only", "MASTER_LIST"}},
        {"an address of no host in the master list",
         "nqx.conf",
         "NQX_MASTER_LIST=\"dhost1\"",
         "NQX_MASTER_LIST=\"127.0.0.1 127.0.0.9\"",
         {},
         254,
         0,
         {"NQX_MASTER_LIST=\"127.0.0.1 127.0.0.9\" in " + nqx +
              ": <127.0.0.9> is an address that no name of the hosts file or the resolver has: "
              "it stands for a host named 127.0.0.9 only",
          "by a name or an address of the hosts file " + conf_.file("hosts") + ", or remove it"},
         {}},
        {"a duplicated master-list name",
         "nqx.conf",
         "NQX_MASTER_LIST=\"dhost1\"",
         "NQX_MASTER_LIST=\"dhost1 dhost2 dhost1\"",
         {},
         254,
         0,
         {"Invalid or duplicated hostname in NQX_MASTER_LIST. Ignoring host",
          "NQX_MASTER_LIST=\"dhost1 dhost2 dhost1\" in " + nqx +
              ": <dhost1> repeats dhost1, listed before it; it is left out of the master "
              "candidates"},
         {}},
        {"a host known by another name",
         "hosts",
         "127.0.0.1 dhost1\n",
         "127.0.0.1 dhost1.lan\n",
         {},
         255,
         255,
         {"Local host dhost1 not configured in Host section of file nqx.cluster.d1",
          "the look-up of this host's name dhost1 gave the official name dhost1.lan, address "
          "127.0.0.1 (dhost1.lan in the hosts file " +
              conf_.file("hosts") + "); the Host section of " + conf_.file("nqx.cluster.d1") +
              " lists, by official names, dhost1.lan, dhost2.",
          "start it with -m dhost1.lan"},
         {}},
        {"a busy port",
         "nqx.conf",
         "",
         "NQX_ROQ_STARTUP_RETRY_TIMES=0\n",
         {},
         254,
         255,
         {"the UDP port " + std::to_string(port_) + " (NQX_ROQ_PORT in " + nqx +
              ") is held on this host by process " + std::to_string(getpid()) + " (",
          "set NQX_ROQ_PORT to a free port in " + nqx + " on every host of the cluster"},
         {},
         asRoot,
         true},
        {"a candidate started as an ordinary user",
         "hosts",
         "",
         "",
         {},
         254,
         255,
         {"checkExecutionUser(): The user who installed on this host had limited permissions",
          "uid 65534", "start the daemon as root"},
         {},
         asNobody},
        {"NQX_ENVDIR naming a file",
         "hosts",
         "",
         "",
         {{"NQX_ENVDIR", conf_.file("hosts")}},
         254,
         0,
         {"main: NQX_ENVDIR=" + conf_.file("hosts") +
          " (in the environment) is a file, not a directory: it is passed over, and the "
          "parameter file read is " +
          nqx +
          ". Set NQX_ENVDIR to the directory that holds "
          "nqx.conf, or unset it."},
         {}},
        {"a relative NQX_CONFDIR",
         "nqx.conf",
         "NQX_CONFDIR=" + conf_.path(),
         "NQX_CONFDIR=conf.relative",
         {},
         255,
         255,
         {"no name resolves through the hosts file " + here + "/conf.relative/hosts (missing)",
          "NQX_CONFDIR=conf.relative (in " + nqx +
              " or the environment) is a relative path, taken from the directory the program "
              "was started in, " +
              here + ": write it as an absolute path"},
         {}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        SetUp();
        std::string& text = files_[r.file];
        if (r.from.empty()) {
            text += r.to;
        } else {
            size_t at = text.find(r.from);
            ASSERT_NE(at, std::string::npos) << r.from;
            text.replace(at, r.from.size(), r.to);
        }
        std::string me = "dhost1";
        std::map<std::string, std::string> files = files_;
        if (r.who == asNobody || r.who == asMachine) {
            me = machine;
            for (auto& f : files)
                for (size_t at; (at = f.second.find("dhost1")) != std::string::npos;)
                    f.second.replace(at, 6, me);
        }
        if (r.who == asNobody) {
            // The machine's own host, whose account the start judges; the
            // user reads the configuration and owns the key file.
            for (const testutil::TempDir* d : {&conf_, &logs_, &reg_, &share_})
                ASSERT_EQ(chmod(d->path().c_str(), 0755), 0);
            chmod(share_.file("d1").c_str(), 0777);
            ASSERT_EQ(chown(share_.file("keys").c_str(), 65534, 65534), 0);
            chmod(reg_.file("registry").c_str(), 0644);
            launcher_ = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
        }
        for (const auto& f : r.more)
            files[f.first] = f.second;
        for (const auto& f : files) {
            testutil::writeFile(conf_.file(f.first), f.second);
            chmod(conf_.file(f.first).c_str(), 0644);
        }
        int holder = -1;
        if (r.holdPort) {
            holder = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            struct sockaddr_in a = {};
            a.sin_family = AF_INET;
            a.sin_port = htons(static_cast<uint16_t>(port_));
            ASSERT_EQ(bind(holder, reinterpret_cast<struct sockaddr*>(&a), sizeof a), 0);
        }
        const char* name = r.who == asNobody || r.who == asMachine ? "" : me.c_str();
        // (An earlier row's start may have left its log there.)
        if (!r.dirAt.empty()) {
            unlink(r.dirAt.c_str());
            ASSERT_EQ(mkdir(r.dirAt.c_str(), 0755), 0) << r.dirAt;
        }
        if (!r.linkAt.empty()) {
            unlink(r.linkAt.c_str());
            ASSERT_EQ(symlink(logs_.file("elsewhere.txt").c_str(), r.linkAt.c_str()), 0)
                << r.linkAt;
        }
        if (!r.full.empty()) {
            ASSERT_EQ(mkdir(r.full.c_str(), 0755), 0);
            launcher_ = {"/usr/bin/unshare",
                         "--mount",
                         "--propagation",
                         "private",
                         "/bin/sh",
                         "-c",
                         "mount -t tmpfs -o size=64k tmpfs \"$0\" && { dd if=/dev/zero "
                         "of=\"$0/fill\" bs=4096 2>/dev/null; true; } && exec \"$@\"",
                         r.full};
        }
        if (!r.readOnly.empty()) {
            ASSERT_EQ(mkdir(r.readOnly.c_str(), 0755), 0);
            if (!r.readOnlyHolds.empty()) {
                ASSERT_EQ(mkdir((r.readOnly + "/" + r.readOnlyHolds).c_str(), 0755), 0);
            }
            launcher_ = {"/usr/bin/unshare",
                         "--mount",
                         "--propagation",
                         "private",
                         "/bin/sh",
                         "-c",
                         "mount --bind \"$0\" \"$0\" && mount -o remount,bind,ro \"$0\" && exec "
                         "\"$@\"",
                         r.readOnly};
        }
        std::vector<std::string> dirArgs = {"-d", conf_.path()};
        if (r.dir == fromParent || r.dir == fromSibling) {
            const std::string from = r.dir == fromParent
                                         ? conf_.path().substr(0, conf_.path().rfind('/'))
                                         : logs_.path();
            launcher_ = {"/usr/bin/env", "-C", from};
            dirArgs[1] = r.dir == fromParent ? confName : "../" + confName;
            ASSERT_EQ(access((from + "/" + dirArgs[1] + "/nqx.conf").c_str(), R_OK), 0)
                << from << " " << dirArgs[1];
        } else if (r.dir == noDir) {
            dirArgs.clear();
        }
        std::vector<std::string> checkArgs = dirArgs;
        checkArgs.insert(checkArgs.begin(), "-C");
        Outcome check = runRoq(checkArgs, name, r.env, 60);

        // The start: one that comes up is stopped once it says so.
        Outcome start;
        if (!r.logFile.empty())
            unlink(r.logFile.c_str());
        pid_t pid;
        ASSERT_TRUE(spawnRoq(&pid, dirArgs, name, r.env));
        bool up = false, ended = false;
        int status = 0;
        for (testutil::Deadline d(std::chrono::seconds(60)); !d.passed() && !ended; usleep(20000)) {
            ended = waitpid(pid, &status, WNOHANG) == pid;
            if (!ended && !up &&
                testutil::readFile(logs_.file("err")).find(kUp) != std::string::npos) {
                up = true;
                kill(pid, SIGTERM);
            }
        }
        if (!ended)
            testutil::waitChild(pid, &status, std::chrono::seconds(1));
        start.status = ended && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        start.err = testutil::readFile(logs_.file("err"));
        const std::string startLog = r.logFile.empty() ? "" : testutil::readFile(r.logFile);
        start.err += startLog;
        if (r.debugLog) {
            EXPECT_NE(startLog.find(" 7 3.4.0 "), std::string::npos) << "logs at LOG_DEBUG";
        }
        if (holder >= 0)
            close(holder);
        if (!r.dirAt.empty())
            rmdir(r.dirAt.c_str());
        if (!r.linkAt.empty())
            unlink(r.linkAt.c_str());
        // A file only this row has goes, so that no later row reads it.
        for (const auto& f : r.more)
            if (files_.count(f.first) == 0)
                unlink(conf_.file(f.first).c_str());
        if (r.dir == fromParent || r.dir == fromSibling || !r.readOnly.empty() || !r.full.empty())
            launcher_.clear();
        if (r.who == asNobody) {
            launcher_.clear();
            ASSERT_EQ(chown(share_.file("keys").c_str(), 0, 0), 0);
        }

        EXPECT_EQ(check.status, r.checkStatus) << check.err;
        if (!r.full.empty()) {
            EXPECT_NE(check.err.find("(NQX_LOGDIR=" + r.full + " in " + nqx +
                                     ") cannot be written: No space left on device; a start "
                                     "would lose its log lines"),
                      std::string::npos)
                << check.err;
        }
        if (!r.readOnly.empty() && text.find("NQX_LOGDIR=" + r.readOnly) != std::string::npos) {
            EXPECT_NE(check.err.find("(NQX_LOGDIR=" + r.readOnly + " in " + nqx +
                                     ") cannot be written: Read-only file system; a start would "
                                     "log to"),
                      std::string::npos)
                << check.err;
        }
        // Whatever it found, a check names the parameter file it read (a
        // start that finds none names where it looked instead).
        if (r.dir != noDir || r.startStatus != 255) {
            EXPECT_NE(check.err.find(nqx), std::string::npos) << check.err;
        }
        if (r.startStatus == 0) {
            EXPECT_TRUE(up) << start.err;
            EXPECT_EQ(start.status, 0) << start.err;
        } else {
            EXPECT_FALSE(up) << start.err;
            EXPECT_EQ(start.status, r.startStatus) << start.err;
        }
        for (const Outcome* o : {&check, &start}) {
            SCOPED_TRACE(o == &check ? "-C" : "start");
            for (const std::string& say : r.says)
                EXPECT_NE(o->err.find(say), std::string::npos) << say << "\n" << o->err;
            for (const std::string& no : r.never)
                EXPECT_EQ(o->err.find(no), std::string::npos) << no << "\n" << o->err;
        }
    }
}

}  // namespace
