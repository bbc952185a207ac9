// Configuration and membership requests served by the daemon core in the
// test process over a real UDP channel, with the configuration directory
// of the fixture: the files served by name (and only by the names the
// system asks for), the critical-configuration text, the cache, and the
// senders that updates and removals are taken from.
#include "base/roq/core/confreq.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "base/roq/conf/clstedit.h"
#include "base/roq/conf/dynhost.h"
#include "base/roq/conf/hostcache.h"
#include "base/roq/conf/peerlookup.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/conf/testhooks.h"
#include "base/roq/conf/testsupport/peerwait.h"
#include "base/roq/core/membership.h"
#include "base/roq/core/tcpdispatch.h"
#include "base/roq/core/testsupport/udpfixture.h"
#include "base/roq/load/confsync.h"
#include "base/roq/load/election.h"
#include "msg/addr.h"
#include "msg/auth.h"
#include "msg/namecache.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"
#include "msg/xdrutil.h"
#include "platform/clock.h"
#include "tests/support/testutil.h"
#include "util/paramfile.h"

namespace {

class ConfRequests : public testutil::UdpDaemonFixture {
  protected:
    void SetUp() override {
        UdpDaemonFixture::SetUp();
        // An election test earlier in the program may have made this
        // process master, which stamps the start-up that these texts show.
        resetConfSync_();
        savedZeb_ = zebEnabled;
        zebEnabled = 0;
        resetConfPaths_();
        write("nqx.conf",
              "# parameters\nNQX_GET_CONF=extra.conf\nZEB_MASTER_LIST=hosta\n\nNQX_A=1\n");
        write("extra.conf", "EXTRA_B=2\nEXTRA_B=3\n");
        ASSERT_EQ(readLocalConf(), 0);
    }
    void TearDown() override {
        resetConfReq_();
        resetMembership_();
        resetConfSync_();
        resetConfPaths_();
        roqSettingsForTest_().usePrivPorts = 0;
        zebEnabled = savedZeb_;
        UdpDaemonFixture::TearDown();
    }
    int savedZeb_ = 0;
    // The reply code and, with 1, the served text.
    std::pair<int, std::string> getConf(const char* name) {
        nqxConfFile req = {};
        snprintf(req.filename, sizeof req.filename, "%s", name);
        req.count = 0;
        testutil::UdpClient c("127.0.0.1");
        auto rep = ask(c, ROQ_GET_CONF, 34, encode(&req));
        if (!rep)
            return {-1, ""};
        std::string text;
        if (rep->hdr.opCode == ROQE_NO_ERR) {
            XDR x;
            xdrmem_create(&x, rep->body.data(), static_cast<u_int>(rep->body.size()), XDR_DECODE);
            nqxConfFile got = {};
            if (xdr_nqxConfFile(&x, &got, &rep->hdr) && got.content != nullptr)
                text = got.content;
            else
                text = "<undecodable>";
            XDR f;
            xdrmem_create(&f, nullptr, 0, XDR_FREE);
            xdr_nqxConfFile(&f, &got, &rep->hdr);
            xdr_destroy(&x);
        }
        return {rep->hdr.opCode, text};
    }
    static std::vector<char> encode(nqxConfFile* req) {
        std::vector<char> buf(4096);
        XDR x;
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
        ZEBHeader hdr;
        initZEBHeader_(&hdr);
        EXPECT_TRUE(xdr_nqxConfFile(&x, req, &hdr));
        buf.resize(xdr_getpos(&x));
        xdr_destroy(&x);
        return buf;
    }
    template <typename Req, typename Coder>
    static std::vector<char> encodeBody(Req* req, Coder coder) {
        std::vector<char> buf(4096);
        XDR x;
        xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
        EXPECT_TRUE(coder(&x, req));
        buf.resize(xdr_getpos(&x));
        xdr_destroy(&x);
        return buf;
    }
    int update(testutil::UdpClient& c, std::vector<std::string> keys,
               std::vector<std::string> values) {
        std::vector<char*> k, v;
        for (std::string& s : keys)
            k.push_back(&s[0]);
        for (std::string& s : values)
            v.push_back(&s[0]);
        confUpdateReq req = {static_cast<int32_t>(k.size()), k.data(), v.data()};
        auto rep = ask(c, ROQ_UPDATE_CONF, 34, encodeBody(&req, xdr_confUpdateReq));
        return rep ? rep->hdr.opCode : -1;
    }
    int remove(testutil::UdpClient& c, const char* name) {
        char* n = const_cast<char*>(name);
        auto rep = ask(c, ROQ_REMOVE_HOST, 34, encodeBody(&n, xdr_hostRemoveReq));
        return rep ? rep->hdr.opCode : -1;
    }
    // A master's removal notice: the name and the removed record's join
    // time.
    int notice(testutil::UdpClient& c, const char* name, int64_t joinTime) {
        hostRemoveNotice n = {const_cast<char*>(name), joinTime};
        auto rep = ask(c, ROQ_REMOVE_HOST, 34, encodeBody(&n, xdr_hostRemoveNotice));
        return rep ? rep->hdr.opCode : -1;
    }
};

TEST_F(ConfRequests, FilesByNameOnly) {
    auto all = getConf("all");
    ASSERT_EQ(all.first, ROQE_NO_ERR);
    EXPECT_EQ(all.second, std::string("LAST_UPDATE=") + confStamp +
                              "\nMROQ_STARTUP=\nZEB_MASTER_LIST=hosta\n\nEXTRA_B=3\n");
    EXPECT_NE(confStamp[0], '\0');
    EXPECT_STREQ(getConf4Send(), confStamp);

    const std::string lines = "NQX_GET_CONF=extra.conf\nZEB_MASTER_LIST=hosta\nNQX_A=1\n";
    EXPECT_EQ(getConf("nqx.conf"), std::make_pair(int{ROQE_NO_ERR}, lines));
    // Without the orchestration layer zeb.conf is read as nqx.conf.
    EXPECT_EQ(getConf("zeb.conf"), std::make_pair(int{ROQE_NO_ERR}, lines));
    // The second answer comes from the cache, until the configuration is
    // marked changed.
    write("nqx.conf", "NQX_A=2\n");
    EXPECT_EQ(getConf("nqx.conf").second, lines);
    storeConfStamp("a later stamp");
    EXPECT_EQ(getConf("nqx.conf").second, "NQX_A=2\n");
    EXPECT_EQ(confDirty, 0);

    // With the orchestration layer, zeb.conf comes with nqx.conf behind it.
    zebEnabled = 1;
    setNq(NQP_ZEB_CONFDIR, dir_.path().c_str());
    write("zeb.conf", "ZEB_KD_PORT=7000\n# note\n");
    EXPECT_EQ(getConf("zeb.conf").second, "ZEB_KD_PORT=7000\nNQX_A=2\n");
    EXPECT_EQ(getConf("nqx.conf").second, "ZEB_KD_PORT=7000\n") << "read as zeb.conf";
    zebEnabled = 0;

    write("nqx.passwd", "secret\n");
    for (const char* name : {"../../etc/passwd", "nqx.passwd", "/etc/passwd", "", "nqx.conf/."}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(getConf(name).first, ROQE_BAD_ARGS);
    }
}

TEST_F(ConfRequests, ASlaveWithoutALiveMasterAnswersEight) {
    setMasterMe(0);
    EXPECT_EQ(getConf("nqx.conf").first, ROQE_MASTER_UNKNOWN);
    myClusterPtr->masterKnown = 1;
    myClusterPtr->masterPtr = known_;
    myClusterPtr->masterInactivityCount = 5;
    EXPECT_EQ(getConf("nqx.conf").first, ROQE_MASTER_UNKNOWN);
    myClusterPtr->masterPtr = nullptr;
    myClusterPtr->masterKnown = 0;
    myClusterPtr->masterInactivityCount = 0;
}

TEST_F(ConfRequests, UpdatesOnlyFromTrustedClusterServers) {
    roqSettingsForTest_().usePrivPorts = 1;
    struct Case {
        const char* what;
        const char* addr;
        uint16_t port;
        bool user;  // sent from a socket of an unprivileged user of this host
        std::vector<std::string> keys, values;
        int reply;
    };
    const char* const kKey = "NQX_MAX_TRY_ADD_HOST";
    const Case cases[] = {
        {"a host outside the cluster", "127.0.0.3", 601, false, {kKey}, {"1"}, ROQE_PERM_DENIED},
        {"a user of this host", "127.0.0.2", 0, true, {kKey}, {"1"}, ROQE_PERM_DENIED},
        {"a line break in a value", "127.0.0.2", 602, false, {kKey}, {"1\nNQX_X=2"}, ROQE_BAD_ARGS},
        {"'=' in a key", "127.0.0.2", 603, false, {"NQX_B=2"}, {"1"}, ROQE_BAD_ARGS},
        {"a key outside the daemon's table",
         "127.0.0.2",
         606,
         false,
         {"NQX_B"},
         {"1"},
         ROQE_BAD_ARGS},
        {"a key in lower case",
         "127.0.0.2",
         607,
         false,
         {"nqx_max_try_add_host"},
         {"1"},
         ROQE_BAD_ARGS},
        {"a plug-in", "127.0.0.2", 608, false, {"NQX_ROQSIM_PLUGIN"}, {"evil"}, ROQE_BAD_ARGS},
        {"a library directory", "127.0.0.2", 609, false, {"NQX_LIBDIR"}, {"/tmp"}, ROQE_BAD_ARGS},
        {"an event plug-in",
         "127.0.0.2",
         610,
         false,
         {"ZEB_EVENT_PLUGIN"},
         {"/tmp/e"},
         ROQE_BAD_ARGS},
        {"a directory", "127.0.0.2", 611, false, {"NQX_LOGDIR"}, {"/tmp"}, ROQE_BAD_ARGS},
        {"a port", "127.0.0.2", 612, false, {"NQX_ROQ_PORT"}, {"1"}, ROQE_BAD_ARGS},
        {"a value the file's reader does not give back",
         "127.0.0.2",
         613,
         false,
         {kKey},
         {"5\\"},
         ROQE_BAD_ARGS},
        {"one bad setting among good ones",
         "127.0.0.2",
         614,
         false,
         {kKey, "NQX_LIBDIR"},
         {"5", "/tmp"},
         ROQE_BAD_ARGS},
        {"root of a cluster server", "127.0.0.2", 604, false, {kKey}, {"7"}, ROQE_NO_ERR},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string before = testutil::readFile(dir_.file("nqx.conf"));
        std::unique_ptr<testutil::UdpClient> client =
            c.user ? testutil::UdpClient::ownedBy(65534, 65534, c.addr, c.port)
                   : std::make_unique<testutil::UdpClient>(c.addr, c.port);
        ASSERT_TRUE(client && client->bound());
        EXPECT_EQ(update(*client, c.keys, c.values), c.reply);
        if (c.reply != ROQE_NO_ERR) {
            EXPECT_EQ(testutil::readFile(dir_.file("nqx.conf")), before);
        }
    }
    // Settings that change whom the daemon trusts, or what it loads, runs,
    // opens or listens on, are never written by a request, even from root
    // of a cluster server; nor is anything beside them.
    auto root = testutil::UdpClient::reserved("127.0.0.2");
    ASSERT_TRUE(root);
    for (const char* key : {"NQX_ROQ_DEBUG",
                            "ZEB_ROQ_DEBUG",
                            "NQX_DEBUG_ROQ",
                            "NQX_EROQ_DEBUG",
                            "NQX_MASTER_LIST",
                            "ZEB_MASTER_LIST",
                            "ZEB_SIMPLIFIED_WEM",
                            "NQX_XF_NON_PRIVILEGED_PORTS",
                            "NQX_ANNOUNCE_MASTER_TCP_WAITTIME",
                            "NQX_SEND_CONFINFO_TCP_THRESHOLD",
                            "ZEB_SLAVE_CTRL_REMOTE_HOST",
                            "NQX_CROSS_UNIX_NT",
                            "NQX_GET_CONF",
                            "NQX_CLUSTER_ID",
                            "NQX_REJECT_NONNQXHOST",
                            "NQX_XF_ALLOW_ADDRESS_MAPPING",
                            "NQX_ROQ_IGNORE_CHECKSUM",
                            "ZEB_BACKUPDIR",
                            "ZEB_MANDATORY_DIR",
                            "NQX_DATA_HOSTS",
                            "NQX_SPECIAL_DNS_ENV"}) {
        SCOPED_TRACE(key);
        const std::string before = testutil::readFile(dir_.file("nqx.conf"));
        EXPECT_EQ(update(*root, {"NQX_MAX_TRY_ADD_HOST", key}, {"8", "1"}), ROQE_BAD_ARGS);
        EXPECT_EQ(testutil::readFile(dir_.file("nqx.conf")), before);
    }
    const std::string text = testutil::readFile(dir_.file("nqx.conf"));
    EXPECT_NE(text.find("NQX_MAX_TRY_ADD_HOST=7\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("NQX_X"), std::string::npos) << text;

    // Administrator names are words of the cluster file: a blank, a control
    // character, a comment or a quote in one is refused.
    auto admin = testutil::UdpClient::reserved("127.0.0.2");
    ASSERT_TRUE(admin);
    for (const char* bad : {"adm one", "adm\x01", "adm#x", "adm\"", "adm\xff", ""}) {
        SCOPED_TRACE(bad);
        std::string one = bad;
        char* names[] = {&one[0]};
        adminUpdateReq req = {1, names};
        auto rep = ask(*admin, ROQ_UPDATE_ADMINS, 34, encodeBody(&req, xdr_adminUpdateReq));
        ASSERT_TRUE(rep);
        EXPECT_EQ(rep->hdr.opCode, ROQE_BAD_ARGS);
    }
    char two[] = "adm";
    char* names[] = {two};
    adminUpdateReq req = {1, names};
    auto outsider = testutil::UdpClient::reserved("127.0.0.3");
    ASSERT_TRUE(outsider);
    auto rep = ask(*outsider, ROQ_UPDATE_ADMINS, 34, encodeBody(&req, xdr_adminUpdateReq));
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->hdr.opCode, ROQE_PERM_DENIED);
    auto user = testutil::UdpClient::ownedBy(65534, 65534, "127.0.0.2");
    ASSERT_TRUE(user);
    rep = ask(*user, ROQ_UPDATE_ADMINS, 34, encodeBody(&req, xdr_adminUpdateReq));
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->hdr.opCode, ROQE_PERM_DENIED);
}

// An update is written only as it was sent and as the parameter file's
// reader gives it back: a NUL byte in a name or value (a C string would
// end there and write less), a value the reader would not give back, or a
// text the start's check refuses, is refused and the file keeps every line
// it had.  (What the start's check judges is the real daemon's: the
// parameter update table of the daemon tests.)
TEST_F(ConfRequests, UpdatesRefuseNulBytesAndValuesTheFileDoesNotGiveBack) {
    roqSettingsForTest_().usePrivPorts = 1;
    using namespace std::string_literals;
    // The update's wire image built word by word, so that a string can
    // carry the bytes a C string cannot.
    auto wire = [](const std::vector<std::pair<std::string, std::string>>& rows) {
        std::vector<char> out;
        auto word = [&](uint32_t w) {
            for (int shift = 24; shift >= 0; shift -= 8)
                out.push_back(static_cast<char>((w >> shift) & 0xff));
        };
        auto str = [&](const std::string& t) {
            word(static_cast<uint32_t>(t.size()));
            out.insert(out.end(), t.begin(), t.end());
            while (out.size() % 4 != 0)
                out.push_back('\0');
        };
        word(static_cast<uint32_t>(rows.size()));
        for (const auto& r : rows) {
            str(r.first);
            str(r.second);
        }
        return out;
    };
    struct Case {
        std::string key, value;
        int reply;
        std::string line;  // what the file then holds (accepted only)
    };
    const Case cases[] = {
        {"NQX_LOG_MASK", "\0LOG_INFO"s, ROQE_BAD_ARGS, ""},
        {"NQX_LOG_MASK", "LOG_\0INFO"s, ROQE_BAD_ARGS, ""},
        {"NQX_LOG_MASK", "LOG_INFO\0"s, ROQE_BAD_ARGS, ""},
        {"NQX_LOG_MASK\0NQX_B"s, "LOG_INFO", ROQE_BAD_ARGS, ""},
        {"NQX_LOG_MASK", "LOG_INFO\\", ROQE_BAD_ARGS, ""},
        {"NQX_LOG_MASK", "\"LOG_INFO\"", ROQE_BAD_ARGS, ""},
        {"NQX_LOG_MASK", "LOG  INFO", ROQE_BAD_ARGS, ""},
        {"NQX_WINDOWS_HOST_TYPES", "\"NTX64 NTX86\"", ROQE_BAD_ARGS, ""},
        // nqx.conf does not give the start this one.
        {"ZEB_LOG_MAX_SIZE", "1999", ROQE_BAD_ARGS, ""},
        {"NQX_DEBUG_ROQ", "LC_TRACE", ROQE_BAD_ARGS, ""},
        {"NQX_LOG_MASK", "LOG_INFO", ROQE_NO_ERR, "NQX_LOG_MASK=LOG_INFO\n"},
        {"ZEB_DEFINE_NCPUS", "Cores", ROQE_NO_ERR, "ZEB_DEFINE_NCPUS=Cores\n"},
        {"NQX_WINDOWS_HOST_TYPES", "NTX64 NTX86", ROQE_NO_ERR,
         "NQX_WINDOWS_HOST_TYPES=\"NTX64 NTX86\"\n"},
        {"NQX_LIVE_CONF_THREAD", "", ROQE_NO_ERR, "NQX_LIVE_CONF_THREAD=\n"},
    };
    auto root = testutil::UdpClient::reserved("127.0.0.2");
    ASSERT_TRUE(root);
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.key) + "=" + testing::PrintToString(c.value));
        const std::string before = testutil::readFile(dir_.file("nqx.conf"));
        auto rep = ask(*root, ROQ_UPDATE_CONF, 34, wire({{c.key, c.value}}));
        ASSERT_TRUE(rep);
        EXPECT_EQ(rep->hdr.opCode, c.reply);
        const std::string after = testutil::readFile(dir_.file("nqx.conf"));
        if (c.reply != ROQE_NO_ERR)
            EXPECT_EQ(after, before);
        else
            EXPECT_NE(after.find(c.line), std::string::npos) << after;
    }
    // A bad row among good ones writes none of them.
    const std::string before = testutil::readFile(dir_.file("nqx.conf"));
    auto rep = ask(*root, ROQ_UPDATE_CONF, 34,
                   wire({{"NQX_MAX_TRY_ADD_HOST", "3"}, {"NQX_LOG_MASK", "LOG_\0ERR"s}}));
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->hdr.opCode, ROQE_BAD_ARGS);
    EXPECT_EQ(testutil::readFile(dir_.file("nqx.conf")), before);
}

// On a master candidate the removal notice is taken from the master only,
// and a removal that is no notice (no join time) from nobody: only the
// master removes hosts.
TEST_F(ConfRequests, RemovalNoticeFromTheMasterOnAnotherCandidate) {
    auto master = testutil::UdpClient::reserved("127.0.0.2");
    auto self = testutil::UdpClient::reserved("127.0.0.1");
    ASSERT_TRUE(master && self);
    setMasterMe(0);
    roqSettingsForTest_().masterCandidate = 1;
    myClusterPtr->masterKnown = 1;
    myClusterPtr->masterPtr = known_;
    // Only root of the master: a user's socket on its address is refused.
    auto unprivileged = testutil::UdpClient::ownedBy(65534, 65534, "127.0.0.2");
    ASSERT_TRUE(unprivileged);
    EXPECT_EQ(notice(*unprivileged, "nosuch", 7), ROQE_PERM_DENIED);
    EXPECT_EQ(notice(*self, "nosuch", 7), ROQE_PERM_DENIED);
    EXPECT_EQ(notice(*master, "nosuch", 7), ROQE_BAD_HOST);
    for (testutil::UdpClient* from : {master.get(), self.get()})
        EXPECT_EQ(remove(*from, "nosuch"), ROQE_IGNORED);
    myClusterPtr->masterPtr = nullptr;
    myClusterPtr->masterKnown = 0;
}

// The records the cluster stands on are never removed by a request; any
// other host's record is first unhooked from everything that points to it.
TEST_F(ConfRequests, RemovalRefusesOwnMasterAndCandidatesAndUnhooksTheRest) {
    testutil::forwardMap()["cand"] = {"127.0.0.6"};
    testutil::forwardMap()["dyn7"] = {"127.0.0.7"};
    testutil::reverseMap()["127.0.0.6"] = "cand";
    testutil::reverseMap()["127.0.0.7"] = "dyn7";
    dnsChanged();
    hostNode* cand = addServer("cand");
    hostNode* dyn = addServer("dyn7");
    ASSERT_TRUE(cand && dyn);
    ASSERT_NO_FATAL_FAILURE(setMasterList("h1 cand"));
    auto peer = testutil::UdpClient::reserved("127.0.0.2");
    ASSERT_TRUE(peer);
    struct Case {
        const char* what;
        const char* name;
        hostNode* master;
    };
    const Case refused[] = {
        {"the local host", "h1", me_},
        {"the master, not a candidate", "cl2", known_},
        {"a master candidate", "cand", me_},
    };
    for (const Case& c : refused) {
        SCOPED_TRACE(c.what);
        myClusterPtr->masterPtr = c.master;
        EXPECT_EQ(remove(*peer, c.name), DYNHOST_REFUSED);
        EXPECT_EQ(findHostNodeInList(myClusterPtr->hostList, c.name) != nullptr, true);
        EXPECT_EQ(myHostPtr, me_);
        EXPECT_EQ(myClusterPtr->masterPtr, c.master);
    }
    // A removed host leaves no pointer behind: the previous master and a
    // TCP client record that named it.
    myClusterPtr->masterPtr = me_;
    myClusterPtr->prevMasterPtr = dyn;
    clientNode* client = new clientNode();
    client->host = dyn;
    setClientRecord(5, client);
    EXPECT_EQ(remove(*peer, "dyn7"), ROQE_NO_ERR);
    EXPECT_EQ(findHostNodeInList(myClusterPtr->hostList, "dyn7"), nullptr);
    EXPECT_EQ(myClusterPtr->prevMasterPtr, nullptr);
    EXPECT_EQ(client->host, nullptr);
    EXPECT_EQ(myClusterPtr->masterPtr, me_);
    resetTcpDispatch_();
    myClusterPtr->masterPtr = nullptr;
    myClusterPtr->prevMasterPtr = nullptr;
}

// An administrator's removal: old requesters and refused senders.
TEST_F(ConfRequests, AdministratorRemovalAndRegistration) {
    nqxAuth auth = {};
    auth.uid = 4242;
    snprintf(auth.userName, sizeof auth.userName, "%s", "nobody");
    std::vector<char> body(512);
    XDR x;
    xdrmem_create(&x, body.data(), static_cast<u_int>(body.size()), XDR_ENCODE);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    ASSERT_TRUE(xdr_nqxAuth(&x, &auth, &hdr));
    char name[] = "nosuch";
    char* np = name;
    ASSERT_TRUE(xdr_hostRemoveReq(&x, &np));
    body.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    ASSERT_EQ(myClusterPtr->nAdmins, 0);
    struct Case {
        const char* what;
        int version;
        uint16_t port;
        int reply;
    };
    // The block claims uid 4242 "nobody": from root's socket the claim
    // stands, from nobody's own it is nobody's, from another user's it is
    // refused.
    const Case cases[] = {
        {"a requester of version 33", 33, 609, ROQE_BAD_ARGS},
        {"from a socket of another user than the one claimed", 34, 0, ROQE_PERM_DENIED},
        {"no administrators configured: anyone", 34, 610, ROQE_BAD_HOST},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<testutil::UdpClient> client =
            c.port == 0 ? testutil::UdpClient::ownedBy(1, 1, "127.0.0.2")
                        : std::make_unique<testutil::UdpClient>("127.0.0.2", c.port);
        ASSERT_TRUE(client);
        auto rep = ask(*client, ROQ_DYN_REMOVE_HOST, c.version, body);
        ASSERT_TRUE(rep);
        EXPECT_EQ(rep->hdr.opCode, c.reply);
    }

    // A configured server cannot register as a floating host.
    char reg[] = "cl2:S-1-5";
    char* rp = reg;
    testutil::UdpClient client("127.0.0.2");
    auto rep = ask(client, ROQ_REG_HOST, 34, encodeBody(&rp, xdr_var_string));
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->hdr.opCode, ROQE_REG_STATIC);
}

// Joins of dynamic hosts: a dynamic range of 127.0.0.5, the host cache
// under a temporary work directory.
class AddHost : public ConfRequests {
  protected:
    void SetUp() override {
        ConfRequests::SetUp();
        for (const char* n : {"dyn5", "dyn6"}) {
            const std::string addr = std::string("127.0.0.") + n[3];
            testutil::forwardMap()[n] = {addr};
            testutil::reverseMap()[addr] = n;
        }
        dnsChanged();
        setNq(NQP_ZEB_WORKDIR, dir_.file("work").c_str());
        mkdir(dir_.file("work").c_str(), 0755);
        pfClockSet(500000, 0);
    }
    void TearDown() override {
        pfClockReal();
        resetHostCache_();
        resetDynamicHosts_();
        resetDynamicHostAddrRange_();
        setNq(NQP_ZEB_WORKDIR, nullptr);
        ConfRequests::TearDown();
    }
    std::string cachePath() const { return dir_.file("work") + "/roq/hostcache"; }
    // The cache file's time stamp, set back to an old one: a rewrite gives
    // it the time of day again.
    void ageCache() const {
        struct timeval old[2] = {{12345, 0}, {12345, 0}};
        ASSERT_EQ(utimes(cachePath().c_str(), old), 0);
    }
    bool cacheRewritten() const {
        struct stat st;
        return stat(cachePath().c_str(), &st) == 0 && st.st_mtime != 12345;
    }
    // The reply code of a join of name from addr, its (key, value) pairs.
    int join(const char* addr, const char* name,
             std::vector<std::pair<std::string, std::string>> pairs = {{"server", "1"}}) {
        std::vector<char*> k, v;
        for (auto& p : pairs) {
            k.push_back(&p.first[0]);
            v.push_back(&p.second[0]);
        }
        hostAddReq req = {const_cast<char*>(name), static_cast<int32_t>(k.size()), k.data(),
                          v.data()};
        // Root of the joining host: from a reserved port.
        auto client = testutil::UdpClient::reserved(addr);
        if (!client)
            return -1;
        auto rep = ask(*client, ROQ_ADD_HOST, 34, encodeBody(&req, xdr_hostAddReq));
        // The master announces itself to the host it found, on the daemons'
        // port: unless a test holds that host's port, that is this test's own
        // socket, served with the request.
        return rep ? rep->hdr.opCode : -1;
    }
    hostNode* dyn(const char* name) { return findHostNodeInList(myClusterPtr->hostList, name); }
};

TEST_F(AddHost, NewHostsOnlyInsideTheRange) {
    EXPECT_EQ(join("127.0.0.5", "dyn5"), ROQE_DYNADD_DENIED) << "no range configured";
    setDynamicHostAddrRange("127.0.0.5");
    EXPECT_EQ(join("127.0.0.6", "dyn6"), ROQE_PERM_DENIED);
    EXPECT_TRUE(
        log_.has("addHostReq: Received request <ROQ_ADD_HOST> from non-ZEB host 127.0.0.6"));
    EXPECT_EQ(dyn("dyn6"), nullptr);
    // A host joins under its own name only: not under another host's of
    // the range, nor under a name that no address gives.
    EXPECT_EQ(join("127.0.0.5", "dyn6"), ROQE_PERM_DENIED);
    EXPECT_EQ(join("127.0.0.5", "nosuchhost"), ROQE_PERM_DENIED);
    EXPECT_EQ(dyn("dyn6"), nullptr);
    EXPECT_EQ(dyn("nosuchhost"), nullptr);

    {
        // The master announces itself to the host it took in and asks for
        // its static information.
        testutil::PeerDaemons dyn5({"127.0.0.5"});
        ASSERT_TRUE(dyn5.ok());
        ASSERT_EQ(join("127.0.0.5", "dyn5", {{"server", "1"}, {"resource", "fs"}}), ROQE_NO_ERR);
        const std::vector<testutil::PeerDaemons::Announcement> got = dyn5.announcements();
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].master, "h1");
        EXPECT_NE(got[0].flags & MREG_SEND_CONF, 0);
    }
    hostNode* h = dyn("dyn5");
    ASSERT_NE(h, nullptr);
    EXPECT_NE(h->hostFlags & HFLAG_DYNAMIC, 0u);
    EXPECT_EQ(h->joinTime, 500000);
    const std::string text = testutil::readFile(cachePath());
    EXPECT_NE(text.find("dyn5\t"), std::string::npos) << text;

    // Not the master: nobody joins.
    setMasterMe(0);
    EXPECT_EQ(join("127.0.0.5", "dyn5"), ROQE_IGNORED);
    setMasterMe(1);
    testutil::UdpClient c("127.0.0.5");
    auto rep = ask(c, ROQ_ADD_HOST, 34, {1, 2});
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->hdr.opCode, ROQE_BAD_ARGS);
}

// A host new to the table is dynamic whatever its request says about
// "server": with no such pair, with a server's value, with the "R" column
// of a server.  Its cache line reads back as a dynamic host's.
// A master's removal notice carries the join time of the record it
// removes: the master itself ignores one (only a master before it can have
// sent it), and another candidate keeps a host whose line in the host
// cache file records a later join.
TEST_F(AddHost, ARemovalNoticeOlderThanTheHostsRecordedJoinLeavesTheHost) {
    setDynamicHostAddrRange("127.0.0.5");
    ASSERT_EQ(join("127.0.0.5", "dyn5"), ROQE_NO_ERR);
    ASSERT_NE(testutil::readFile(cachePath()).find("dyn5\t!\t!\t()\t-\t500000"), std::string::npos)
        << testutil::readFile(cachePath());
    auto master = testutil::UdpClient::reserved("127.0.0.2");
    ASSERT_TRUE(master);
    struct Case {
        const char* what;
        bool isMaster;
        int64_t removedJoin;
        int reply;
        bool stays;
    } cases[] = {
        {"on the master", true, 400000, ROQE_IGNORED, true},
        {"on the master, of its own record", true, 500000, ROQE_IGNORED, true},
        {"on a candidate, older than the recorded join", false, 499999, ROQE_NO_ERR, true},
        {"on a candidate, of the join the file still records", false, 500000, ROQE_IGNORED, true},
        {"on a candidate, of the join the master took out of the file", false, 500000, ROQE_NO_ERR,
         false},
    };
    std::string lines;
    for (const Case& c : cases) {
        // The master takes the line out before its notice goes.
        if (!c.isMaster && !c.stays) {
            ASSERT_TRUE(removeHostFromCacheFile("dyn5"));
            lines = testutil::readFile(cachePath());
        }
        SCOPED_TRACE(c.what);
        setMasterMe(c.isMaster ? 1 : 0);
        roqSettingsForTest_().masterCandidate = 1;
        myClusterPtr->masterKnown = 1;
        myClusterPtr->masterPtr = c.isMaster ? me_ : known_;
        hostRemoveNotice notice = {const_cast<char*>("dyn5"), c.removedJoin};
        auto rep = ask(*master, ROQ_REMOVE_HOST, 34, encodeBody(&notice, xdr_hostRemoveNotice));
        ASSERT_TRUE(rep);
        EXPECT_EQ(rep->hdr.opCode, c.reply);
        EXPECT_EQ(dyn("dyn5") != nullptr, c.stays);
    }
    // Only the master edits the shared files: the candidate's removal left
    // them as they were.
    EXPECT_EQ(testutil::readFile(cachePath()), lines);
    setMasterMe(1);
    myClusterPtr->masterPtr = nullptr;
    myClusterPtr->masterKnown = 0;
}

TEST_F(AddHost, ANewHostIsDynamicWhateverItsRequestSays) {
    setDynamicHostAddrRange("127.0.0.5");
    const std::vector<std::pair<const char*, std::vector<std::pair<std::string, std::string>>>>
        cases = {
            {"no server pair", {}},
            {"no server pair, a resource", {{"resource", "fs"}}},
            {"server 1", {{"SERVER", "1"}}},
            {"server 0", {{"server", "0"}}},
            {"an R column of 1", {{"R", "1"}}},
        };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.first);
        ASSERT_EQ(join("127.0.0.5", "dyn5", c.second), ROQE_NO_ERR);
        hostNode* h = dyn("dyn5");
        ASSERT_NE(h, nullptr);
        EXPECT_NE(h->hostFlags & HFLAG_DYNAMIC, 0u);
        EXPECT_EQ(h->hostFlags & HFLAG_SERVER, 0u);
        const std::string text = testutil::readFile(cachePath());
        EXPECT_NE(text.find("dyn5\t"), std::string::npos) << text;
        // A second join of the same host does not make it configured
        // either.
        ASSERT_EQ(join("127.0.0.5", "dyn5", {{"server", "1"}}), ROQE_NO_ERR);
        EXPECT_EQ(dyn("dyn5"), h);
        EXPECT_NE(h->hostFlags & HFLAG_DYNAMIC, 0u);
        EXPECT_EQ(h->hostFlags & HFLAG_SERVER, 0u);
        ASSERT_EQ(dynamicRemoveHost(h), DYNHOST_OK);
        freeHostNodes(h, 0);
        EXPECT_EQ(dyn("dyn5"), nullptr);
    }
}

// The names a join is judged by are asked off the loop: a name service
// that holds its answer holds no join.  Meanwhile the join is answered as
// one whose name cannot be had, not refused (a refusal ends the joining
// daemon), each question is asked once, and the host's next try after the
// answers came is taken.
TEST_F(AddHost, AJoinsNamesAreAskedOffTheLoop) {
    setDynamicHostAddrRange("127.0.0.5");
    testutil::HeldForwardResolver held;
    const int idleMs = static_cast<int>(testutil::scaledMs(20000));

    for (int held = 0; held < 3; held++)
        EXPECT_EQ(join("127.0.0.5", "dyn5"), ROQE_BAD_HOST) << held;
    EXPECT_EQ(peerLookupCounts_().asked, 1);
    EXPECT_TRUE(log_.has("addHostReq: Request from <127.0.0.5") &&
                log_.has("to add host <dyn5>: its names are asked of the name service"));
    EXPECT_EQ(dyn("dyn5"), nullptr);

    testutil::HeldResolver::release();
    ASSERT_TRUE(peerLookupsIdle_(idleMs));
    EXPECT_EQ(testutil::HeldResolver::count(), 1);
    EXPECT_EQ(join("127.0.0.5", "dyn5"), ROQE_NO_ERR);
    EXPECT_NE(dyn("dyn5"), nullptr);
    // The join of a configured host makes its name's entry current, off
    // the loop.  Its first join asks the sender's names; the second is
    // taken, its refresh answered from the replies fetched for the first.
    // Once those are a minute old, the name is asked again: with the name
    // service holding its answer, the join is taken at once from what the
    // cache holds, the name asked once, and the reply (the host has a
    // second address now) brings the name's entry up to date when it
    // comes, nothing else looked up.
    EXPECT_EQ(join("127.0.0.2", "cl2"), ROQE_BAD_HOST) << "the sender's names asked";
    testutil::HeldResolver::release();
    ASSERT_TRUE(peerLookupsIdle_(idleMs));
    EXPECT_EQ(join("127.0.0.2", "cl2"), ROQE_NO_ERR);
    pfClockSet(500061, 0);
    testutil::forwardMap()["cl2"].push_back("127.0.0.12");
    testutil::HeldResolver::hold();
    EXPECT_EQ(join("127.0.0.2", "cl2"), ROQE_NO_ERR);
    EXPECT_EQ(join("127.0.0.2", "cl2"), ROQE_NO_ERR);
    testutil::HeldResolver::release();
    ASSERT_TRUE(peerLookupsIdle_(idleMs));
    EXPECT_EQ(testutil::HeldResolver::countOf("cl2"), 1);
    takePeerReplies();
    {
        nsResolverGate cacheOnly;
        struct addrinfo* list = ns_getAddrinfoByName_("cl2");
        ASSERT_NE(list, nullptr);
        bool current = false;
        for (const struct addrinfo* a = list; a != nullptr; a = a->ai_next) {
            char text[64] = "";
            sockaddr_ntop(a->ai_addr, text, sizeof text, 0);
            current = current || strcmp(text, "127.0.0.12") == 0;
        }
        EXPECT_TRUE(current);
        ns_freeAddrinfo_(list);
    }
    // A name that the sender's address does not give is refused once its
    // answer is in.
    EXPECT_EQ(join("127.0.0.5", "dyn6"), ROQE_BAD_HOST);
    ASSERT_TRUE(peerLookupsIdle_(idleMs));
    EXPECT_EQ(join("127.0.0.5", "dyn6"), ROQE_PERM_DENIED);
}

// With answers kept for no time, every look-up of a join goes past the
// cache: the new host's record and a known host's addresses are made from
// the replies fetched for the sender, and no look-up waits on the name
// service (the resolver held while the host joins again and again).
TEST_F(AddHost, WithNothingCachedAJoinWaitsOnNoLookUp) {
    nsCacheOptions opts = {};
    opts.positiveTtl = "0";
    ns_initCache_(&opts);
    setDynamicHostAddrRange("127.0.0.5");
    testutil::HeldForwardResolver held;
    const int idleMs = static_cast<int>(testutil::scaledMs(20000));
    int code = ROQE_BAD_HOST;
    for (int asked = 0; asked < 8 && code == ROQE_BAD_HOST; asked++) {
        code = join("127.0.0.5", "dyn5");
        testutil::HeldResolver::release();
        ASSERT_TRUE(peerLookupsIdle_(idleMs));
        testutil::HeldResolver::hold();
    }
    ASSERT_EQ(code, ROQE_NO_ERR);
    EXPECT_NE(dyn("dyn5"), nullptr);
    for (int again = 0; again < 3; again++)
        EXPECT_EQ(join("127.0.0.5", "dyn5"), ROQE_NO_ERR) << again;
    EXPECT_EQ(testutil::HeldResolver::count(), 0);
}

TEST_F(AddHost, KnownHostsRefreshResourcesAndKeepTheirNames) {
    setDynamicHostAddrRange("127.0.0.5");
    const int fs = findShortInfoResNo("fs");
    ASSERT_GE(fs, 0);
    ASSERT_EQ(join("127.0.0.5", "dyn5", {{"server", "1"}, {"resource", "fs"}}), ROQE_NO_ERR);
    hostNode* h = dyn("dyn5");
    ASSERT_NE(h, nullptr);
    EXPECT_TRUE(hostHasResBit(h, fs));
    EXPECT_FALSE((h->DResBitMaps[fs / 32] >> (fs % 32)) & 1u);

    // An exclusive resource sets both arrays and rewrites the cache line.
    pfClockSet(500100, 0);
    ageCache();
    ASSERT_EQ(join("127.0.0.5", "dyn5", {{"server", "1"}, {"resource", "!fs"}}), ROQE_NO_ERR);
    EXPECT_EQ(dyn("dyn5"), h) << "one node";
    EXPECT_TRUE(hostHasResBit(h, fs));
    EXPECT_TRUE((h->DResBitMaps[fs / 32] >> (fs % 32)) & 1u);
    EXPECT_TRUE(cacheRewritten());
    EXPECT_NE(testutil::readFile(cachePath()).find("!fs"), std::string::npos);

    // An identical repeat changes nothing, the cache file included.
    ageCache();
    const std::string before = testutil::readFile(cachePath());
    EXPECT_EQ(join("127.0.0.5", "dyn5", {{"server", "1"}, {"resource", "!fs"}}), ROQE_NO_ERR);
    EXPECT_FALSE(cacheRewritten());
    EXPECT_EQ(testutil::readFile(cachePath()), before);

    // With the keep-removed switch a host marked removed is taken back:
    // one node, the mark cleared, a new join time.
    dynamicHostKeep = 1;
    h->status[0] |= HOST_STAT_REMOVING;
    setRemovingHostCountForTest_(1);
    h->inactivityCount = 7;
    pfClockSet(500200, 0);
    EXPECT_EQ(join("127.0.0.5", "dyn5", {{"server", "1"}, {"resource", "!fs"}}), ROQE_NO_ERR);
    EXPECT_EQ(dyn("dyn5"), h);
    EXPECT_EQ(h->status[0] & HOST_STAT_REMOVING, 0u);
    EXPECT_EQ(numRemovingHosts, 0);
    EXPECT_EQ(h->inactivityCount, 0);
    EXPECT_EQ(h->joinTime, 500200);
    // A host not marked removed that joins again as it is keeps its join
    // time and its lines.
    ageCache();
    const std::string kept = testutil::readFile(cachePath());
    pfClockSet(500300, 0);
    EXPECT_EQ(join("127.0.0.5", "dyn5", {{"server", "1"}, {"resource", "!fs"}}), ROQE_NO_ERR);
    EXPECT_FALSE(cacheRewritten());
    EXPECT_EQ(testutil::readFile(cachePath()), kept);
    EXPECT_EQ(h->joinTime, 500200);
    dynamicHostKeep = 0;

    // A dynamic host's name from outside the range, and a configured
    // host's name from another address, are refused; the configured host
    // itself is confirmed.
    EXPECT_EQ(join("127.0.0.6", "dyn5"), ROQE_PERM_DENIED);
    EXPECT_EQ(join("127.0.0.5", "cl2"), ROQE_PERM_DENIED);
    EXPECT_TRUE(log_.has("addHostReq: Request from <127.0.0.5") &&
                log_.has("to add host <cl2> refused: not that host's address"));
    sockaddr_storage addr = {};
    ASSERT_TRUE(getHostNodeIPAddr(known_, &addr));
    char text[64];
    EXPECT_STREQ(sockaddr_ntop(reinterpret_cast<sockaddr*>(&addr), text, sizeof text, 0),
                 "127.0.0.2");
    EXPECT_EQ(join("127.0.0.2", "cl2"), ROQE_NO_ERR);
}

}  // namespace
