// The configuration-update request against the real master: the wiring
// from a request through the start's check (-C) of the new text, in a child,
// to the answer.  Each update is either refused with the parameter file
// unchanged, or accepted, and then the file passes the check a start makes
// with every value read back as sent, and a reconfiguration of it is
// accepted and the new image serves.  Each reader that judges a new text
// shows one value it takes and one it refuses here; the readers' bounds are
// their own unit tables' (conf/startkeys_test.cc, core/initconf_test.cc,
// conf/sharedfile_test.cc, util/logger_test.cc), and the forms a file cannot
// give back as sent the rewrite's (conf/paramrewrite_test.cc,
// core/confreq_test.cc).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sched.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/roq/core/testsupport/claimbody.h"
#include "base/roq/core/testsupport/clusterchecks.h"
#include "base/roq/core/testsupport/pinger.h"
#include "base/roq/core/testsupport/placebody.h"
#include "base/roq/core/testsupport/realdaemon.h"
#include "base/roq/core/testsupport/sendfrom.h"
#include "msg/auth.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"
#include "tests/support/nscluster.h"
#include "tests/support/shortintervals.h"
#include "tests/support/skiporfail.h"
#include "util/paramfile.h"

namespace {

using testutil::encodeWithHeader;
using testutil::rootAuth;
using testutil::UdpClient;

enum class Verdict { accepted, refused, either };

struct Row {
    std::string key, value;
    Verdict want;
    // Text the daemon's log then holds exactly once, and text it does not
    // hold (when given).
    std::string logged = "", notLogged = "";
    // Further settings of the same request.
    std::vector<std::pair<std::string, std::string>> also = {};
};

class ParamUpdate : public testutil::RealDaemon {
  protected:
    void SetUp() override {
        RealDaemon::SetUp();
        // Requests from the hosts' own ports pass the port test, and the
        // master has its shared directory for the host cache: the check
        // of the configuration as it stands finds nothing.
        mkdir(logs_.file("d1").c_str(), 0755);
        addConf("NQX_NON_PRIVILEGED_PORTS=y\nNQB_SHAREDIR=" + logs_.path());
    }
    void addConf(const std::string& lines) {
        testutil::writeFile(conf_.file("nqx.conf"),
                            testutil::readFile(conf_.file("nqx.conf")) + lines + "\n");
    }
    // Root's request from a reserved port of dhost2: the answer's code,
    // -1 for none.
    int send(int code, const std::vector<char>& body) {
        // Within root's allowance of proofs (20 a second), so that every
        // request is judged on what it asks: the requests are paced, never
        // waited on.
        std::this_thread::sleep_until(lastSent_ + std::chrono::milliseconds(60));
        lastSent_ = std::chrono::steady_clock::now();
        auto c = UdpClient::reserved("127.0.0.2");
        if (!c)
            return -1;
        c->send(code, "127.0.0.1", static_cast<uint16_t>(port_), 34, body);
        auto r = awaitReply(*c, 60000);
        return r ? r->hdr.opCode : -1;
    }
    int update(std::vector<std::pair<std::string, std::string>> settings) {
        std::vector<char*> keys, values;
        for (auto& kv : settings) {
            keys.push_back(&kv.first[0]);
            values.push_back(&kv.second[0]);
        }
        confUpdateReq u{static_cast<int>(settings.size()), keys.data(), values.data()};
        return send(ROQ_UPDATE_CONF,
                    encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_confUpdateReq(x, &u); }));
    }
    // The check a start makes, on the files as they are: its exit status.
    int check(std::string* out) {
        const std::string err = logs_.file("check.err");
        pid_t pid;
        if (testutil::spawnWithOutput(&pid, {testutil::binary(), "-C", "-d", conf_.path()},
                                      testutil::childEnvironment({{"VIRTUAL_HOSTNAME", "dhost1"},
                                                                  {"NQX_GETCONF_TIMES", "1"},
                                                                  {"NQX_GETCONF_INTERVAL", "1"}}),
                                      logs_.file("check.out"), err, O_TRUNC) != 0)
            return -1;
        int status = 0;
        if (!testutil::waitChild(pid, &status, std::chrono::seconds(120)))
            return -1;
        *out = testutil::readFile(err);
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // What the parameter file's reader gives for key (the last line's).
    std::string readBack(const std::string& key, bool* found) {
        std::vector<std::pair<std::string, std::string>> settings;
        *found = false;
        std::string value;
        if (readParamFileSettings_(conf_.file("nqx.conf").c_str(), nullptr, &settings) != 0)
            return "(the file does not read)";
        for (const auto& kv : settings)
            if (kv.first == key) {
                *found = true;
                value = kv.second;
            }
        return value;
    }
    std::chrono::steady_clock::time_point lastSent_;

    // The rows, against one daemon started with env; then a
    // reconfiguration of the file as the accepted rows left it.  The
    // start's check of each file accepted exits with checkStatus (0: it
    // finds nothing).
    void runRows(const std::vector<Row>& rows, const std::map<std::string, std::string>& env = {},
                 int checkStatus = 0) {
        start("dhost1", env);
        int accepted = 0;
        for (const Row& r : rows) {
            SCOPED_TRACE(r.key + "=<" + r.value + ">");
            const std::string before = testutil::readFile(conf_.file("nqx.conf"));
            const size_t logFrom = log().size();
            std::vector<std::pair<std::string, std::string>> settings = {{r.key, r.value}};
            settings.insert(settings.end(), r.also.begin(), r.also.end());
            const int code = update(settings);
            const std::string logged = log().substr(std::min(logFrom, log().size()));
            if (!r.logged.empty()) {
                const size_t at = logged.find(r.logged);
                EXPECT_NE(at, std::string::npos) << logged;
                EXPECT_EQ(logged.find(r.logged, at + 1), std::string::npos) << logged;
            }
            if (!r.notLogged.empty()) {
                EXPECT_EQ(logged.find(r.notLogged), std::string::npos) << logged;
            }
            ASSERT_TRUE(code == ROQE_NO_ERR || code == ROQE_BAD_ARGS) << code << "\n" << log();
            if (r.want != Verdict::either) {
                EXPECT_EQ(code, r.want == Verdict::accepted ? ROQE_NO_ERR : ROQE_BAD_ARGS)
                    << log().substr(log().size() > 4000 ? log().size() - 4000 : 0);
            }
            if (code != ROQE_NO_ERR) {
                EXPECT_EQ(testutil::readFile(conf_.file("nqx.conf")), before);
                continue;
            }
            accepted++;
            for (const auto& kv : settings) {
                bool found = false;
                EXPECT_EQ(readBack(kv.first, &found), kv.second) << kv.first;
                EXPECT_TRUE(found) << kv.first;
            }
            std::string out;
            EXPECT_EQ(check(&out), checkStatus) << out;
        }
        EXPECT_GT(accepted, 0);
        // The reconfiguration's own check passes, and the new image serves
        // from the same process.
        if (checkStatus != 0)
            return;  // it finds what the start warns about
        const pid_t pid = pid_;
        ASSERT_EQ(send(ROQ_REBOOT, rootAuth()), ROQE_NO_ERR) << log();
        bool back = false;
        for (testutil::Deadline d(std::chrono::seconds(60)); !back && !d.passed();) {
            back = testutil::readFile("/proc/" + std::to_string(pid_) + "/environ")
                           .find("NQX_ROQ_LOCK=") != std::string::npos &&
                   answersOnItsPort(ROQ_GET_CLUSNAME1, 100);
            if (!back)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(back) << log();
        EXPECT_EQ(pid_, pid);
    }
};

// The settings a request may write and nqx.conf gives the start, each at a
// value the start takes, in one request (one check); then, for each reader
// that judges the new text, a value it refuses: the log mask's, the run-time
// keys' (a bound, and a setting that overlaps one the file holds by now), the
// start's retries', the shared file's host types, the cluster file's live-
// reconfiguration switch, the local resources' conflict.  The rewrite itself
// refuses, before any check, a value the file would not give back as sent (a
// trailing back-slash, quotes around it) and a ZEB_ setting nqx.conf does not
// give the start.
TEST_F(ParamUpdate, EachReaderTakesAValueAndRefusesOne) {
    runRows({
        // LOG_TRACE is read as LOG_DEBUG, which the start notes and does
        // not count against the file; several words are written quoted.
        {"NQX_LOG_MASK",
         "LOG_TRACE",
         Verdict::accepted,
         "",
         "",
         {{"NQX_TIME_ROQ", "3"},
          {"NQX_DYNAMIC_HOST_TIMEOUT", "10m"},
          {"NQX_DYNAMIC_HOST_WAIT_TIME", "60"},
          {"NQX_ROQ_STARTUP_RETRY_TIMES", "1000"},
          {"NQX_ROQ_STARTUP_RETRY_INTERVAL", "3600"},
          {"NQX_WQ_NETWORK_UPDATE_INTERVAL", "30"},
          {"NQX_WQ_NETWORK_NUM", "8"},
          {"NQX_ROQ_MULTICORE_ADJUST", "0.5"},
          {"NQX_XDR_BUFFER_SIZE", "65536"},
          {"NQX_EROQ_BLOCKTIME", "5"},
          {"NQX_EROQ_RESTARTS", "3"},
          {"DAEMON_SHUTDOWN_DELAY", "30"},
          {"NQX_MASTER_NSLOOKUP_TIMEOUT", "5"},
          {"NQX_MAX_TRY_ADD_HOST", "3"},
          {"ZEB_ESROQ_TIMEOUT", "10"},
          {"ZEB_ROQ_PG_SMOOTH_FACTOR", "10"},
          {"ZEB_DISABLE_UNRESOLVABLE_HOST", "y"},
          {"NQX_DAEMON_NICE_ROQ", "0"},
          {"NQX_CONF_RETRY_MAX", "3"},
          {"NQX_CONF_RETRY_INT", "3"},
          {"NQB_QTA_TIMEOUT", "5"},
          {"NQX_CRAYLINUX_FRONT_NODES_POLL_INTERVAL", "5"},
          {"NQX_DYNAMIC_HOST_KEEP", "y"},
          {"NQX_STRICT_RESREQ", "n"},
          {"NQX_LIVE_CONF_THREAD", "y"},
          {"NQX_WINDOWS_HOST_TYPES", "NTX64 NTX64"},
          {"NQX_HPC_EXTENSIONS", ""}}},
        {"NQX_LOG_MASK", "LOG_INOF", Verdict::refused},
        // Once the daemon's own mask is set the start judges no other, so
        // it comes after the misspelt NQX_LOG_MASK.
        {"NQX_LOG_MASK_ROQ", "LOG_TRACE", Verdict::accepted},
        {"NQX_DYNAMIC_HOST_TIMEOUT", "9m", Verdict::refused},
        {"NQX_ROQ_STARTUP_RETRY_TIMES", "1001", Verdict::refused},
        {"NQX_WINDOWS_HOST_TYPES", "NTX64 NOSUCH", Verdict::refused},
        {"NQX_LIVE_CONF_THREAD", "", Verdict::refused},
        {"NQX_LOCAL_RESOURCES", "[resource scvg] [resource vmscvg]", Verdict::refused},
        {"NQX_MAX_TRY_ADD_HOST", "5\\", Verdict::refused},
        {"NQX_WINDOWS_HOST_TYPES", "\"NTX64\"", Verdict::refused},
        {"ZEB_LOG_MAX_SIZE", "1", Verdict::refused},
        {"NQX_CONF_RETRY_MAX", "", Verdict::either},
        {"ZEB_DEFINE_NCPUS", "cores", Verdict::accepted},
        // Overlaps ZEB_DEFINE_NCPUS, set above.
        {"NQX_ENABLE_DUALCORE", "n", Verdict::refused},
    });
}

// Settings the daemon's environment gives are not the file's to change:
// a start with that environment reads them there.  The check reads the
// file alone, as a start without that environment does: a setting the
// environment supplied (here the networks' update interval) is missing
// from it.  A refusal names what the check found in the new text.  (The
// refusals of one sender's requests are logged once a minute.)
TEST_F(ParamUpdate, TheDaemonsEnvironmentHidesNothing) {
    const std::string envReason = "refused: the daemon's environment sets it";
    runRows(
        {
            {"NQX_LOG_MASK", "LOG_DEBUG", Verdict::refused, envReason},
            {"NQX_LOG_MASK", "LOG_INOF", Verdict::refused},
            {"NQX_DYNAMIC_HOST_TIMEOUT", "2m", Verdict::refused},
            {"NQX_WQ_NETWORK_NUM", "8", Verdict::refused},
            {"NQX_MAX_TRY_ADD_HOST", "3", Verdict::accepted},
            // The check's banner is no finding of the new text.
            {"NQX_ROQ_STARTUP_RETRY_TIMES", "1001", Verdict::refused,
             "checkParamFile: the new configuration does not pass its check",
             "checkParamFile: ZEB 3.4.0"},
        },
        {{"NQX_LOG_MASK", "LOG_INFO"},
         {"NQX_DYNAMIC_HOST_TIMEOUT", "10m"},
         {"NQX_WQ_NETWORK_UPDATE_INTERVAL", "30"}});
}

// A warning the start gives already, about another file (a section of the
// cluster file that ends under a wrong name), refuses no update: only what
// the new text adds does, and the refusal logs that, once, and not the
// warning the start gave before.
TEST_F(ParamUpdate, OnlyWhatTheNewTextAddsRefusesIt) {
    const std::string cluster = conf_.file("nqx.cluster.d1");
    std::string text = testutil::readFile(cluster);
    text.replace(text.rfind("End Host"), 8, "End Hots");
    testutil::writeFile(cluster, text);
    const std::string hots = "section host ended with wrong section name, Hots";
    runRows(
        {
            {"NQX_LOG_MASK", "LOG_INFO", Verdict::accepted},
            {"NQX_LOG_MASK", "LOG_INOF", Verdict::refused,
             "checkParamFile: Invalid log mask LOG_INOF defined in the nqx.conf file", hots},
            {"NQX_DYNAMIC_HOST_TIMEOUT", "12m", Verdict::accepted},
            {"NQX_DYNAMIC_HOST_TIMEOUT", "2m", Verdict::refused,
             "checkParamFile: main: NQX_DYNAMIC_HOST_TIMEOUT value 2 below minimum", hots},
            {"NQX_MAX_TRY_ADD_HOST", "3", Verdict::accepted},
        },
        {}, 254);
}

// Several settings in one request: written together or not at all.
TEST_F(ParamUpdate, ARequestIsWrittenWholeOrNotAtAll) {
    start();
    std::string k1 = "NQX_MAX_TRY_ADD_HOST", v1 = "4", k2 = "NQX_DYNAMIC_HOST_TIMEOUT", v2 = "9m";
    char* keys[] = {&k1[0], &k2[0]};
    char* values[] = {&v1[0], &v2[0]};
    confUpdateReq u{2, keys, values};
    const std::vector<char> body =
        encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_confUpdateReq(x, &u); });
    const std::string before = testutil::readFile(conf_.file("nqx.conf"));
    EXPECT_EQ(send(ROQ_UPDATE_CONF, body), ROQE_BAD_ARGS);
    EXPECT_EQ(testutil::readFile(conf_.file("nqx.conf")), before);
    EXPECT_NE(log().find("does not pass the check of the next start"), std::string::npos) << log();
    v2 = "12m";
    values[1] = &v2[0];
    EXPECT_EQ(send(ROQ_UPDATE_CONF,
                   encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_confUpdateReq(x, &u); })),
              ROQE_NO_ERR);
    EXPECT_EQ(testutil::readFile(conf_.file("nqx.conf")),
              before + "NQX_MAX_TRY_ADD_HOST=4\nNQX_DYNAMIC_HOST_TIMEOUT=12m\n");
    // An empty list leaves the file as it is, and is answered 1.
    const std::string after = testutil::readFile(conf_.file("nqx.conf"));
    confUpdateReq none{0, nullptr, nullptr};
    EXPECT_EQ(send(ROQ_UPDATE_CONF, encodeWithHeader([&](XDR* x, ZEBHeader*) {
                       return xdr_confUpdateReq(x, &none);
                   })),
              ROQE_NO_ERR)
        << log();
    EXPECT_EQ(testutil::readFile(conf_.file("nqx.conf")), after);
}

}  // namespace

namespace slowcheck {

using testutil::NsCluster;
using testutil::Pinger;

// A name server for the hosts of a test cluster, in the cluster's hub
// namespace on port 53: it knows one name, answers its address questions
// after delayMs (the other questions at once: no such name), and counts
// the answers it held back.
class SlowNameServer {
  public:
    SlowNameServer(const std::string& ns, const std::string& addr, const std::string& name,
                   const std::string& nameAddr)
        : name_(name), thread_([this, ns, addr, nameAddr] { run(ns, addr, nameAddr); }) {
        for (testutil::Deadline d(std::chrono::seconds(10)); !ready_ && !d.passed();)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ~SlowNameServer() {
        stop_ = true;
        thread_.join();
    }
    bool serving() const { return ready_ && fd_ >= 0; }
    void setDelayMs(long ms) { delayMs_ = ms; }
    // Answers held back so far, and sent after their wait.
    long heldAnswers() const { return held_; }
    long heldAnswersSent() const { return heldSent_; }

  private:
    struct Pending {
        std::chrono::steady_clock::time_point due;
        std::vector<char> answer;
        sockaddr_in to;
        bool held;
    };
    // The question's name in dotted form, and the offset after its type
    // and class; 0 when the message is not one question.
    static size_t question(const std::vector<char>& q, std::string* name, int* type) {
        if (q.size() < 12 || q[4] != 0 || q[5] != 1)
            return 0;
        size_t at = 12;
        while (at < q.size() && q[at] != 0) {
            const size_t len = static_cast<unsigned char>(q[at]);
            if (len > 63 || at + 1 + len >= q.size())
                return 0;
            *name += (name->empty() ? "" : ".") + std::string(&q[at + 1], len);
            at += 1 + len;
        }
        if (at + 5 > q.size())
            return 0;
        *type =
            (static_cast<unsigned char>(q[at + 1]) << 8) | static_cast<unsigned char>(q[at + 2]);
        return at + 5;
    }
    void run(const std::string& ns, const std::string& addr, const std::string& nameAddr) {
        const int nsFd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        const bool in = nsFd >= 0 && setns(nsFd, CLONE_NEWNET) == 0;
        if (nsFd >= 0)
            close(nsFd);
        int fd = in ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0) : -1;
        sockaddr_in me = {};
        me.sin_family = AF_INET;
        me.sin_port = htons(53);
        inet_pton(AF_INET, addr.c_str(), &me.sin_addr);
        if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) != 0) {
            close(fd);
            fd = -1;
        }
        fd_ = fd;
        ready_ = true;
        if (fd < 0)
            return;
        in_addr a = {};
        inet_pton(AF_INET, nameAddr.c_str(), &a);
        std::vector<Pending> pending;
        while (!stop_) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, 5) > 0) {
                std::vector<char> q(512);
                sockaddr_in from = {};
                socklen_t len = sizeof from;
                const ssize_t n =
                    recvfrom(fd, q.data(), q.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
                std::string name;
                int type = 0;
                q.resize(n > 0 ? static_cast<size_t>(n) : 0);
                const size_t end = question(q, &name, &type);
                if (end == 0)
                    continue;
                const bool known = strcasecmp(name.c_str(), name_.c_str()) == 0;
                std::vector<char> r(q.begin(), q.begin() + static_cast<long>(end));
                r[2] = static_cast<char>(0x81);                 // an answer, recursion wished
                r[3] = static_cast<char>(known ? 0x80 : 0x83);  // found, or no such name
                r[6] = r[7] = r[8] = r[9] = r[10] = r[11] = 0;
                if (known && type == 1) {
                    r[7] = 1;
                    const unsigned char rr[] = {0xc0, 12, 0, 1, 0, 1, 0, 0, 0, 60, 0, 4};
                    r.insert(r.end(), rr, rr + sizeof rr);
                    const auto* b = reinterpret_cast<const char*>(&a.s_addr);
                    r.insert(r.end(), b, b + 4);
                }
                const long delay = known ? delayMs_.load() : 0;
                pending.push_back(
                    {std::chrono::steady_clock::now() + std::chrono::milliseconds(delay), r, from,
                     delay > 0});
                if (delay > 0)
                    held_++;
            }
            const auto now = std::chrono::steady_clock::now();
            for (auto it = pending.begin(); it != pending.end();) {
                if (it->due > now) {
                    ++it;
                    continue;
                }
                sendto(fd, it->answer.data(), it->answer.size(), 0,
                       reinterpret_cast<sockaddr*>(&it->to), sizeof it->to);
                heldSent_ += it->held ? 1 : 0;
                it = pending.erase(it);
            }
        }
        close(fd);
    }

    std::string name_;
    std::atomic<bool> stop_{false}, ready_{false};
    std::atomic<int> fd_{-1};
    std::atomic<long> delayMs_{0}, held_{0}, heldSent_{0};
    std::thread thread_;
};

// An update of the parameter file from root of rqnode2 over a connection
// to the master: the answer's code as text ("0": none within waitMs).
std::string updateFromSecond(NsCluster& c, const std::string& key, const std::string& value,
                             int waitMs) {
    std::string k = key, v = value;
    char* keys[] = {&k[0]};
    char* values[] = {&v[0]};
    confUpdateReq u{1, keys, values};
    const std::vector<char> body =
        testutil::encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_confUpdateReq(x, &u); });
    return NsCluster::inNetnsText(c.node(1).ns, [&] {
        return testutil::sendFrom(c.node(1).addr, testutil::RESERVED_PORT, false, true,
                                  c.node(0).addr, c.port(), ROQ_UPDATE_CONF, body, waitMs);
    });
}

// The same update on a connection that is closed, unanswered, once
// closeWhen() holds (or after 60 s): true when it was sent and closed so.
bool updateFromSecondAndLeave(NsCluster& c, const std::string& key, const std::string& value,
                              const std::function<bool()>& closeWhen) {
    std::string k = key, v = value;
    char* keys[] = {&k[0]};
    char* values[] = {&v[0]};
    confUpdateReq u{1, keys, values};
    const std::vector<char> msg = testutil::UdpClient::request(
        ROQ_UPDATE_CONF, 34,
        testutil::encodeWithHeader([&](XDR* x, ZEBHeader*) { return xdr_confUpdateReq(x, &u); }));
    bool left = false;
    // The network namespace is the calling thread's own: a thread of ours
    // sees closeWhen's state.
    std::thread([&] {
        const int nsFd = open(("/run/netns/" + c.node(1).ns).c_str(), O_RDONLY | O_CLOEXEC);
        const bool in = nsFd >= 0 && setns(nsFd, CLONE_NEWNET) == 0;
        if (nsFd >= 0)
            close(nsFd);
        const int fd = in ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0) : -1;
        if (fd < 0)
            return;
        sockaddr_in dest = {};
        dest.sin_family = AF_INET;
        dest.sin_port = htons(static_cast<uint16_t>(c.port()));
        inet_pton(AF_INET, c.node(0).addr.c_str(), &dest.sin_addr);
        const linger reset = {1, 0};
        setsockopt(fd, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
        if (testutil::sendfrom::bindSender(fd, c.node(1).addr, testutil::RESERVED_PORT) &&
            connect(fd, reinterpret_cast<sockaddr*>(&dest), sizeof dest) == 0 &&
            send(fd, msg.data(), msg.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(msg.size())) {
            left = NsCluster::waitUntil(60000, closeWhen) >= 0;
            char b[64];
            left = left && recv(fd, b, sizeof b, MSG_DONTWAIT) < 0 && errno == EAGAIN;
        }
        close(fd);
    }).join();
    return left;
}

// The name server answers the master's check of an update's new text only
// after 12 s (the cluster file names a host that it alone knows).  The
// master's loop serves throughout: another host's pings are all answered,
// the other candidate takes nothing over, a second update meanwhile is
// answered busy (10), and the first is answered once its check has ended.
// An update whose client leaves meanwhile is written all the same.
TEST(ParamUpdateCheck, ASlowCheckHoldsNoOneElse) {
    constexpr long kSlowMs = 12000;
    NsCluster c(3, testutil::kShortParams, 2);
    if (!c.ok())
        ROQ_SKIP_OR_FAIL() << c.why();
    // The master's shared directory, for its host cache.
    ASSERT_EQ(mkdir((c.confDir() + "/share").c_str(), 0755), 0);
    ASSERT_EQ(mkdir((c.confDir() + "/share/ns1").c_str(), 0755), 0);
    c.addConfLines("NQX_NON_PRIVILEGED_PORTS=y\nNQB_SHAREDIR=" + c.confDir() + "/share\n");
    const std::string slowAddr = c.hubAddr().substr(0, c.hubAddr().rfind('.')) + ".77";
    SlowNameServer dns(c.hub(), c.hubAddr(), "slowhost1", slowAddr);
    ASSERT_TRUE(dns.serving());
    // The daemons ask the test's name server, and wait for its answers.
    testutil::writeFile(c.confDir() + "/resolv.conf",
                        "nameserver " + c.hubAddr() + "\noptions timeout:25 attempts:1\n");
    c.setNodeSetup("mount --bind " + c.confDir() + "/resolv.conf /etc/resolv.conf");
    const std::string clusterFile = c.confDir() + "/nqx.cluster.ns1";
    std::string text = testutil::readFile(clusterFile);
    text.insert(text.find("End Host"), "slowhost1 X64 NTX64 1 (linux)\n");
    testutil::writeFile(clusterFile, text);
    ASSERT_NO_FATAL_FAILURE(testutil::startFirst(c, 2));

    Pinger pinger(c, 2);
    ASSERT_GE(NsCluster::waitUntil(5000, [&] { return pinger.answered() > 0; }), 0) << c.log(0);
    const size_t from0 = c.log(0).size(), from1 = c.log(1).size();
    dns.setDelayMs(kSlowMs);
    std::string first;
    std::atomic<bool> firstDone{false};
    long sentBeforeAnswer = 0;
    std::thread slow([&] {
        first = updateFromSecond(c, "NQX_MAX_TRY_ADD_HOST", "4", 40000);
        sentBeforeAnswer = dns.heldAnswersSent();
        firstDone = true;
    });
    // The second comes once the first's check waits on the name server.
    const bool waiting = NsCluster::waitUntil(10000, [&] { return dns.heldAnswers() > 0; }) >= 0;
    const std::string second = updateFromSecond(c, "NQX_MAX_TRY_ADD_HOST", "5", 5000);
    const bool secondFirst = !firstDone;
    slow.join();
    EXPECT_NE(testutil::readFile(c.confDir() + "/nqx.conf").find("NQX_MAX_TRY_ADD_HOST=4\n"),
              std::string::npos);
    // A client that leaves while its update's check runs is not told, but
    // what it asked for stands once the check has passed; the daemon
    // serves on.
    const long heldBefore = dns.heldAnswers();
    const bool leftEarly = updateFromSecondAndLeave(c, "NQX_MAX_TRY_ADD_HOST", "6",
                                                    [&] { return dns.heldAnswers() > heldBefore; });
    const bool stood =
        NsCluster::waitUntil(40000, [&] {
            return testutil::readFile(c.confDir() + "/nqx.conf").find("NQX_MAX_TRY_ADD_HOST=6\n") !=
                   std::string::npos;
        }) >= 0;
    const long heldByLeft = dns.heldAnswers() - heldBefore;
    dns.setDelayMs(0);
    const std::string after = updateFromSecond(c, "NQX_MAX_TRY_ADD_HOST", "7", 20000);
    pinger.stop();
    const std::string log0 = c.log(0).substr(from0), log1 = c.log(1).substr(from1);
    EXPECT_TRUE(leftEarly) << log0;
    EXPECT_GT(heldByLeft, 0);
    EXPECT_TRUE(stood) << log0;
    EXPECT_EQ(after, std::to_string(ROQE_NO_ERR)) << log0;
    EXPECT_TRUE(waiting) << log0;
    EXPECT_EQ(second, std::to_string(ROQE_IGNORED)) << log0;
    EXPECT_TRUE(secondFirst);
    EXPECT_EQ(first, std::to_string(ROQE_NO_ERR)) << log0;
    // Answered only once the name server had answered the check.
    EXPECT_GT(sentBeforeAnswer, 0);
    expectEveryPingAnswered(pinger, log0);
    EXPECT_EQ(log1.find("This is now the master host"), std::string::npos) << log1;
    EXPECT_EQ(c.masterSeenBy(1), "rqnode1");
}

}  // namespace slowcheck
