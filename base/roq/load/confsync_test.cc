// A slave's synchronisation with the master's critical configuration, on
// parameter files in a temporary directory: the files rewritten in fetch
// mode (quoted values, invalid lines dropped, further files in the
// master's order), the re-execution on a critical change through the
// test's hook, local mode that writes nothing, and file names from the
// master that are refused.
#include "base/roq/load/confsync.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/roq/conf/corelistener.h"
#include "base/roq/conf/resmapsect.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/conf/testsupport/sharedfixture.h"
#include "base/roq/load/relay.h"
#include "msg/namecache.h"
#include "msg/reqcode.h"
#include "msg/testsupport/fakeroq.h"
#include "msg/testsupport/nstest.h"
#include "platform/clock.h"
#include "util/paramfile.h"
#include "util/params.h"

namespace {

int respawns = 0;

// Stands for the core: a re-execution is only counted.
struct CountingRespawn : coreListener {
    void reconfig() override { respawns++; }
};

class ConfSync : public testutil::SharedFileFixture {
  protected:
    void SetUp() override {
        SharedFileFixture::SetUp();
        savedZeb_ = zebEnabled;
        zebEnabled = 0;
        resetConfPaths_();
        respawns = 0;
        setCoreListener(&counting_);
        savedConfigured_ = roqConfigured;
    }
    void TearDown() override {
        setCoreListener(nullptr);
        resetConfSync_();
        resetConfPaths_();
        setQuietResourceMap(0);
        setRoqConfigured(savedConfigured_);
        zebEnabled = savedZeb_;
        for (int row :
             {RQP_ZEB_GET_CONF, RQP_ZEB_MASTER_LIST, RQP_NQX_MASTER_LIST, RQP_ZEB_ACTIVE_VERSION})
            setRoq(row, nullptr);
        for (int row : {NQP_NQX_MASTER_LIST, NQP_ZEB_MASTER_LIST})
            setNq(row, nullptr);
        SharedFileFixture::TearDown();
    }
    std::string read(const std::string& name) {
        std::ifstream in(dir_.file(name));
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    bool exists(const std::string& path) {
        struct stat st;
        return stat(path.c_str(), &st) == 0;
    }
    void fetchMode() { setRoq(RQP_ZEB_GET_CONF, "ROQ"); }
    int savedZeb_ = 0;
    int savedConfigured_ = 0;
    CountingRespawn counting_;
};

TEST_F(ConfSync, FetchModeRewritesTheFilesAndReexecutesOnACriticalChange) {
    fetchMode();
    write("nqx.conf",
          "# site parameters\n"
          "NQX_GET_CONF=ROQ\n"
          "NQX_TITLE=\"two words\"\n"
          "NQX_BAD= blank after the sign\n"
          "ZEB_MASTER_LIST=m1\n"
          "\n"
          "NQX_KEEP=1 # trailing comment\n");
    write("extra.conf", "EXTRA_B=1\nEXTRA_A=2\nEXTRA_OLD=3\n");
    write("last.conf", "LAST_X=1\nLAST_LOCAL=9\n");
    ASSERT_EQ(readLocalConf(), 0);
    setRebootOnConfChange(1);
    recvConfFiles(
        "LAST_UPDATE=200.7\nMROQ_STARTUP=100.1\nZEB_GET_CONF=extra.conf last.conf\n"
        "ZEB_MASTER_LIST=m1 m2\n\n"
        "EXTRA_A=2\nEXTRA_B=1\nEXTRA_NEW=x y\n\n"
        "LAST_X=2\n");
    // The main file: comments and empty lines kept, the invalid line
    // dropped, the value with a blank quoted.
    EXPECT_EQ(read("nqx.conf"),
              "# site parameters\n"
              "NQX_GET_CONF=ROQ\n"
              "NQX_TITLE=\"two words\"\n"
              "ZEB_MASTER_LIST=\"m1 m2\"\n"
              "\n"
              "NQX_KEEP=1\n");
    // A further file's segment takes the master's order and loses what the
    // master lacks; the file keeps its own order for the lines it had.  The
    // master's last file keeps the local lines beyond its own.
    const confEntries* list = confListForTest_();
    ASSERT_NE(list, nullptr);
    ASSERT_EQ(list->size(), 11u);
    EXPECT_EQ(*(*list)[5], "EXTRA_A=2");
    EXPECT_EQ(*(*list)[6], "EXTRA_B=1");
    EXPECT_EQ(*(*list)[7], "EXTRA_NEW=x y");
    EXPECT_EQ(read("extra.conf"), "EXTRA_B=1\nEXTRA_A=2\nEXTRA_NEW=\"x y\"\n");
    EXPECT_EQ(read("last.conf"), "LAST_X=2\nLAST_LOCAL=9\n");
    EXPECT_STREQ(confStamp, "200.7");
    EXPECT_STREQ(masterStartupStamp, "100.1");
    EXPECT_STREQ(roqParams[RQP_ZEB_MASTER_LIST].value, "m1 m2");
    EXPECT_STREQ(roqParams[RQP_NQX_MASTER_LIST].value, "m1 m2");
    EXPECT_EQ(respawns, 1);
    EXPECT_EQ(confDirty, 1);

    // The same text again changes nothing and starts nothing.
    const std::string before = read("extra.conf");
    recvConfFiles(
        "LAST_UPDATE=200.7\nMROQ_STARTUP=100.1\nZEB_GET_CONF=extra.conf last.conf\n"
        "ZEB_MASTER_LIST=m1 m2\n\n"
        "EXTRA_A=2\nEXTRA_B=1\nEXTRA_NEW=x y\n\n"
        "LAST_X=2\n");
    EXPECT_EQ(respawns, 1);
    EXPECT_EQ(read("extra.conf"), before);
}

// The master's empty line closes a further file: local lines beyond the
// master's last one go, while a file the master leaves open (its text
// ends without the empty line) keeps them.
TEST_F(ConfSync, AClosedFurtherFileLosesTheLocalLinesBeyondTheMasters) {
    fetchMode();
    write("nqx.conf", "NQX_GET_CONF=ROQ\nZEB_MASTER_LIST=m1\n");
    write("extra.conf", "EXTRA_A=1\nEXTRA_LOCAL=5\nEXTRA_MORE=6\n");
    write("last.conf", "LAST_X=1\nLAST_LOCAL=9\n");
    ASSERT_EQ(readLocalConf(), 0);
    recvConfFiles(
        "LAST_UPDATE=300.1\nMROQ_STARTUP=100.1\nZEB_GET_CONF=extra.conf last.conf\n"
        "ZEB_MASTER_LIST=m1\n\n"
        "EXTRA_A=2\n\n"
        "LAST_X=1\n");
    EXPECT_EQ(read("extra.conf"), "EXTRA_A=2\n");
    EXPECT_EQ(read("last.conf"), "LAST_X=1\nLAST_LOCAL=9\n");
}

TEST_F(ConfSync, FetchModeReexecutesOnlyWhenTheStartUpAllowedIt) {
    fetchMode();
    write("nqx.conf", "NQX_GET_CONF=ROQ\nZEB_DRU_TS_PORT=5000\n");
    ASSERT_EQ(readLocalConf(), 0);
    // The master no longer sends the transport-security key: it goes, and
    // the change is critical.
    recvConfFiles("LAST_UPDATE=1.1\nMROQ_STARTUP=1.0\n\n");
    EXPECT_EQ(read("nqx.conf"), "NQX_GET_CONF=ROQ\n");
    EXPECT_EQ(respawns, 0);
    setRebootOnConfChange(1);
    recvConfFiles("LAST_UPDATE=1.2\nMROQ_STARTUP=1.0\nZEB_KD_PORT=7001\n\n");
    EXPECT_EQ(read("nqx.conf"), "NQX_GET_CONF=ROQ\nZEB_KD_PORT=7001\n");
    EXPECT_EQ(respawns, 1);
}

TEST_F(ConfSync, LocalModeComparesTheFilesAndWritesNothing) {
    write("nqx.conf", "ZEB_KD_PORT=7000\nNQX_OTHER=1\n");
    ASSERT_EQ(readLocalConf(), 0);
    EXPECT_EQ(confStampChanged("s1"), 1);
    // Unchanged files: the stamp is stored, nothing restarts.
    syncConfFromMaster(nullptr, "s1");
    EXPECT_STREQ(confStamp, "s1");
    EXPECT_EQ(confStampChanged("s1"), 0);
    EXPECT_EQ(respawns, 0);
    // A critical key edited on disk restarts the daemon; the file stays as
    // the administrator wrote it.
    write("nqx.conf", "ZEB_KD_PORT=7001\nNQX_OTHER= bad\n");
    syncConfFromMaster(nullptr, "s2");
    EXPECT_EQ(respawns, 1);
    EXPECT_EQ(read("nqx.conf"), "ZEB_KD_PORT=7001\nNQX_OTHER= bad\n");
    // ZEB_ACTIVE_VERSION counts in local mode only.
    setRoq(RQP_ZEB_ACTIVE_VERSION, "3.4");
    recvConfFiles("ZEB_KD_PORT=7001\nZEB_ACTIVE_VERSION=3.5\n\n");
    EXPECT_EQ(respawns, 2);
    fetchMode();
    setRebootOnConfChange(1);
    recvConfFiles("ZEB_KD_PORT=7001\nZEB_ACTIVE_VERSION=3.5\n\n");
    EXPECT_EQ(respawns, 2);
}

TEST_F(ConfSync, FileNamesFromTheMasterMustBePlainNames) {
    fetchMode();
    write("nqx.conf", "NQX_GET_CONF=ROQ\n");
    ASSERT_EQ(readLocalConf(), 0);
    const std::string outside = dir_.path() + "/../evil.conf";
    recvConfFiles(
        "LAST_UPDATE=3.3\nMROQ_STARTUP=1.0\nZEB_GET_CONF=../evil.conf sub/x.conf .. ok.conf\n\n"
        "EVIL=1\n\nSUB=1\n\nDOTS=1\n\nOK=1\n");
    EXPECT_FALSE(exists(outside));
    EXPECT_FALSE(exists(dir_.file("sub")));
    EXPECT_EQ(read("ok.conf"), "OK=1\n");
    EXPECT_TRUE(log_.has("file name <../evil.conf> from master roq refused: not a plain name"));
    EXPECT_TRUE(log_.has("file name <..> from master roq refused: not a plain name"));
}

// Keys the master no longer sends are undone, each a critical change: a
// transport-security key goes from the list, a remote slave control this
// host had turned off is turned on again, and the simplified mode is left
// for the multi-user mode.  A host already written for the multi-user
// mode while it still runs simplified cannot follow its master and ends.
TEST_F(ConfSync, KeysTheMasterNoLongerSendsAreUndone) {
    struct Case {
        const char* what;
        const char* local;    // nqx.conf beyond its first line
        const char* text;     // the master's critical section
        const char* ownCtrl;  // the daemon's own ZEB_SLAVE_CTRL_REMOTE_HOST
        int simplified;       // this daemon runs the simplified mode
        const char* written;  // nqx.conf beyond its first line afterwards
        int respawned;
        int param;  // the parameter set in roqParams, or -1
        const char* value;
    };
    const Case cases[] = {
        {"a transport-security key no longer sent", "ZEB_DRU_TS_PARAMS=x\nNQX_KEEP=1\n",
         "LAST_UPDATE=1\n", nullptr, 0, "NQX_KEEP=1\n", 1, -1, nullptr},
        {"a transport-security key still sent", "ZEB_DRU_TS_PARAMS=x\n",
         "LAST_UPDATE=1\nZEB_DRU_TS_PARAMS=x\n", nullptr, 0, "ZEB_DRU_TS_PARAMS=x\n", 0, -1,
         nullptr},
        {"remote slave control turned off here", "", "LAST_UPDATE=1\n", "n", 0,
         "ZEB_SLAVE_CTRL_REMOTE_HOST=Y\n", 1, RQP_ZEB_SLAVE_CTRL_REMOTE_HOST, "Y"},
        {"remote slave control on here", "", "LAST_UPDATE=1\n", "Y", 0, "", 0, -1, nullptr},
        {"the simplified mode", "", "LAST_UPDATE=1\n", nullptr, 1, "ZEB_SIMPLIFIED_WEM=N\n", 1,
         RQP_ZEB_SIMPLIFIED_WEM, "N"},
    };
    struct Restore {
        ~Restore() {
            roqSettingsForTest_().simplifiedWem = 0;
            for (int row : {RQP_ZEB_SLAVE_CTRL_REMOTE_HOST, RQP_ZEB_SIMPLIFIED_WEM})
                setRoq(row, nullptr);
            setNq(NQP_ZEB_SIMPLIFIED_WEM, nullptr);
        }
    } restore;
    fetchMode();
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        resetConfSync_();
        setRebootOnConfChange(1);
        respawns = 0;
        setRoq(RQP_ZEB_SLAVE_CTRL_REMOTE_HOST, k.ownCtrl);
        roqSettingsForTest_().simplifiedWem = k.simplified;
        write("nqx.conf", std::string("NQX_GET_CONF=ROQ\n") + k.local);
        ASSERT_EQ(readLocalConf(), 0);
        recvConfFiles(k.text);
        EXPECT_EQ(read("nqx.conf"), std::string("NQX_GET_CONF=ROQ\n") + k.written);
        EXPECT_EQ(respawns, k.respawned);
        if (k.param >= 0) {
            EXPECT_STREQ(roqParams[k.param].value, k.value);
        }
    }

    // Already written for the multi-user mode: nothing to change, and the
    // daemon cannot run on as it is.
    resetConfSync_();
    setRoq(RQP_ZEB_SLAVE_CTRL_REMOTE_HOST, nullptr);
    roqSettingsForTest_().simplifiedWem = 1;
    write("nqx.conf", "NQX_GET_CONF=ROQ\nZEB_SIMPLIFIED_WEM=N\n");
    ASSERT_EQ(readLocalConf(), 0);
    EXPECT_EXIT(recvConfFiles("LAST_UPDATE=1\n"), ::testing::ExitedWithCode(255), "");
    EXPECT_TRUE(
        log_.has("recvConfFiles: failure to synchronize with master. Master is running "
                 "under multi-user mode."));
}

TEST_F(ConfSync, FirstMasterStartupStampIsOnlyStored) {
    write("nqx.conf", "NQX_A=1\n");
    ASSERT_EQ(readLocalConf(), 0);
    recvConfFiles("MROQ_STARTUP=10.1\n\n");
    EXPECT_STREQ(masterStartupStamp, "10.1");
    recvConfFiles("MROQ_STARTUP=11.2\n\n");
    EXPECT_STREQ(masterStartupStamp, "11.2");
    recvConfFiles(nullptr);
    EXPECT_TRUE(log_.has("recvConfFiles: the conf data from master roq is NULL."));
    EXPECT_EQ(respawns, 0);
}

TEST_F(ConfSync, CriticalTextOfALocalList) {
    write("nqx.conf", "NQX_GET_CONF=x.conf\nNQX_A=1\n");
    write("x.conf", "X=1\n");
    confEntries list;
    ASSERT_EQ(readLocalConf(&list), 0);
    ASSERT_EQ(list.size(), 4u);
    char* text = retrieveCriticalConf(&list);
    EXPECT_STREQ(text, "NQX_GET_CONF=x.conf\nNQX_A=1\n\n");
    free(text);
    EXPECT_EQ(retrieveCriticalConf(nullptr), nullptr);
}

}  // namespace

// Helpers the module keeps without a caller: the blank quoting of a
// command line, and the count of a resource bit array's bits.
TEST(ConfSyncHelpers, QuoteBlanksAndCountResourceBits) {
    struct Quote {
        const char* in;
        const char* out;
    } quotes[] = {{"", ""}, {"a", "a"}, {"a b", "a\" \"b"}, {" x  ", "\" \"x\" \"\" \""}};
    for (const Quote& q : quotes) {
        char* got = quoteBlanks(q.in);
        ASSERT_NE(got, nullptr) << q.in;
        EXPECT_STREQ(got, q.out);
        free(got);
    }
    EXPECT_EQ(quoteBlanks(nullptr), nullptr);

    const int saved = allInfo.nRes;
    struct Count {
        int nRes;
        std::vector<uint32_t> words;
        int bits;
    } counts[] = {
        {0, {0xffu, 0xffffffffu}, 8},             // one word
        {31, {0x80000001u, 0xffu}, 2},            // still one
        {32, {0x80000001u, 0x3u}, 4},             // two words
        {70, {0xffffffffu, 0u, 0x1u, 0x1u}, 33},  // three
    };
    for (const Count& c : counts) {
        SCOPED_TRACE(c.nRes);
        allInfoForTest_().nRes = c.nRes;
        EXPECT_EQ(countResourceBits(c.words.data()), c.bits);
    }
    allInfoForTest_().nRes = saved;
    EXPECT_EQ(countResourceBits(nullptr), 0);
}

// In fetch mode an announcement with a new stamp makes the slave ask its
// master for the critical text from the loop.  A stopped master (a socket
// that listens and is never served: the kernel takes the connection and
// the request, and nothing answers) holds nothing: the caller returns at
// once, the exchange fails at its deadline and nothing is applied.  A
// master that answers has its text applied when the answer comes (here a
// critical change, so the daemon would re-execute).
TEST_F(ConfSync, FetchModeAsksTheMasterFromTheLoop) {
    const int port = fakeroq::privateLoopbackPort();
    fakeroq::Daemon answering("127.0.0.2", port, [](const fakeroq::Request& r) {
        std::vector<fakeroq::Answer> out;
        if (r.hdr.opCode == ROQ_GET_CONF)
            out.push_back(fakeroq::Answer::ok(fakeroq::confFileBody(
                "all", "LAST_UPDATE=1.2\nMROQ_STARTUP=1.0\nZEB_KD_PORT=7001\n\n")));
        return out;
    });
    const int stopped = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(stopped, 0);
    struct sockaddr_in at = {};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.3", &at.sin_addr);
    ASSERT_EQ(bind(stopped, reinterpret_cast<struct sockaddr*>(&at), sizeof at), 0);
    ASSERT_EQ(listen(stopped, 8), 0);
    nstest::script("hosta", "hosta", {"127.0.0.2"});
    nstest::script("hostb", "hostb", {"127.0.0.3"});
    const nsResolverFn resolver = ns_setResolver_(nstest::resolver);
    // The exchange's deadline: the client time-outs, 1 s each.
    for (int row : {NQP_NQX_API_CONNTIMEOUT, NQP_NQX_API_RECVTIMEOUT})
        setNq(row, "1");
    fetchMode();
    ASSERT_EQ(readLocalConf(), 0);
    setRebootOnConfChange(1);
    struct Masters {
        hostNode* list = nullptr;
        nsResolverFn resolver;
        int fd;
        ~Masters() {
            resetRelays_();
            freeHostNodes(list, 1);
            for (int row : {NQP_NQX_API_CONNTIMEOUT, NQP_NQX_API_RECVTIMEOUT})
                setNq(row, nullptr);
            ns_setResolver_(resolver);
            nstest::forget();
            close(fd);
        }
        hostNode* add(const char* name, int port) {
            hostNode* h = initHostNode();
            h->hostName = strdup(name);
            h->statInfo.port = htons(static_cast<uint16_t>(port));
            h->nextPtr = list;
            list = h;
            return h;
        }
    } masters{nullptr, resolver, stopped};

    struct Case {
        const char* what;
        hostNode* master;
        int respawns;
        int64_t atLeastMs;  // the exchange lasts at least this long
    } cases[] = {
        {"stopped master", masters.add("hostb", port), 0, 1500},
        {"answering master", masters.add("hosta", port), 1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int64_t t0 = pfMonoMs();
        syncConfFromMaster(c.master, "s1");
        EXPECT_LT(pfMonoMs() - t0, 500) << "the caller waits for no answer";
        EXPECT_EQ(relaysOut(), 1);
        syncConfFromMaster(c.master, "s2");
        EXPECT_EQ(relaysOut(), 1) << "one fetch at a time";
        // The loop's passes, until the exchange ends.
        for (testutil::Deadline d(std::chrono::seconds(10)); relaysOut() > 0 && !d.passed();) {
            serveRelays();
            usleep(10000);
        }
        EXPECT_EQ(relaysOut(), 0);
        EXPECT_GE(pfMonoMs() - t0, c.atLeastMs);
        EXPECT_EQ(respawns, c.respawns);
    }
    EXPECT_EQ(answering.count(ROQ_GET_CONF), 1);
}
