// The module's logger, keyed debug log, lock and helpers.
#include "wmc/wmcutil.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>
#include <thread>

#include "wmc/testsupport/wmcfixture.h"

using wmctest::hasLog;
using wmctest::logged;

namespace {

class WmcLogTest : public wmctest::ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        _gparams.log_handler = wmctest::sink;
    }
};

int filterAll() {
    return 1;
}

TEST_F(WmcLogTest, LevelAndModeGating) {
    struct Case {
        int debug;
        int mode;
        bool filter;
        int level;
        bool written;
    } cases[] = {
        {0, 0, false, LOG_ERR, true},
        {0, 0, false, LOG_DEBUG, false},
        {1, 0, false, LOG_DEBUG, true},
        {1, 0, false, LOG_DEBUG2, true},
        {0, WMC_MODE_CONF_ONLY, false, LOG_ERR, false},
        {0, WMC_MODE_CONF_ONLY | WMC_MODE_LOG_CONF_ONLY, false, LOG_ERR, true},
        {1, WMC_MODE_CONF_ONLY, false, LOG_ERR, true},
        {0, 0, true, LOG_ERR, false},
        {1, 0, true, LOG_DEBUG, false},
    };
    for (const auto& c : cases) {
        logged().clear();
        _gparams.debug = c.debug;
        _gparams.mode = c.mode;
        _gparams.log_filter = c.filter ? filterAll : nullptr;
        wmc_log(c.level, "%s: message %d", "caseFn", 5);
        EXPECT_EQ(hasLog("caseFn: message 5", c.level), c.written)
            << c.debug << " " << c.mode << " " << c.filter << " " << c.level;
    }
}

TEST_F(WmcLogTest, LogfPassesLibraryTextAsData) {
    wmc_logf(LOG_ERR, "%s: library says <%s>", "fn", "100% sure %s %n");
    EXPECT_TRUE(hasLog("fn: library says <100% sure %s %n>"));
}

TEST_F(WmcLogTest, WithoutSinkLongMessageIsCutOnStandardError) {
    _gparams.log_handler = nullptr;
    testutil::TempDir tmp;
    std::string path = tmp.file("stderr");
    int saved = dup(2);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    dup2(fd, 2);
    close(fd);
    std::string big(20000, 'x');
    wmc_log(LOG_ERR, "%s", big.c_str());
    fflush(stderr);
    dup2(saved, 2);
    close(saved);
    EXPECT_EQ(testutil::readFile(path), std::string(16383, 'x') + "\n");
}

TEST_F(WmcLogTest, KeyedDebugPrintsChangedTextAndForgetsSilentKeys) {
    setLogMask_(LOG_UPTO(LOG_DEBUG));
    pfClockSet(1000000, 0);
    _gparams.debug = 1;
    auto printed = [](const std::string& text) { return wmctest::countLog(text); };
    for (int i = 0; i < 3; i++)
        wmc_debugmsg(LOG_DEBUG, "k1", "%s: same text %d", "chk", 1);
    EXPECT_EQ(printed("chk: same text 1"), 1);
    wmc_debugmsg(LOG_DEBUG, "k1", "%s: same text %d", "chk", 2);
    EXPECT_EQ(printed("chk: same text 2"), 1);
    // Errors and unkeyed messages are never held back.
    wmc_debugmsg(LOG_ERR, "k1", "%s: same text %d", "chk", 2);
    wmc_debugmsg(LOG_DEBUG, nullptr, "%s: same text %d", "chk", 2);
    EXPECT_EQ(printed("chk: same text 2"), 3);
    // 301 seconds of silence: the next housekeeping forgets the key.
    pfClockSet(1000000 + 301, 0);
    wmc_debugmsg(LOG_DEBUG, "k1", "%s: same text %d", "chk", 2);
    EXPECT_EQ(printed("chk: same text 2"), 4);
    EXPECT_TRUE(hasLog("wmc_syslog_houseKeeping: after"));
}

TEST_F(WmcLogTest, KeyedDebugWithoutDaemonDebugMaskPrintsEveryTime) {
    setLogMask_(LOG_UPTO(LOG_INFO));
    _gparams.debug = 1;
    for (int i = 0; i < 3; i++)
        wmc_debugmsg(LOG_DEBUG, "k1", "%s: repeated", "chk");
    EXPECT_EQ(wmctest::countLog("chk: repeated"), 3);
}

TEST(WmcLock, ReentrantThenFreeForAnotherThread) {
    wmcLock lock = WMC_LOCK_INITIALIZER;
    wmc_lock(&lock);
    wmc_lock(&lock);
    EXPECT_EQ(lock.depth, 2);
    // Another thread's unlock changes nothing.
    std::thread([&] { wmc_unlock(&lock); }).join();
    EXPECT_EQ(lock.depth, 2);
    wmc_unlock(&lock);
    wmc_unlock(&lock);
    EXPECT_EQ(lock.owner, 0);
    EXPECT_EQ(lock.depth, 0);
    int took = 0;
    std::thread([&] {
        wmc_lock(&lock);
        took = lock.depth;
        wmc_unlock(&lock);
    }).join();
    EXPECT_EQ(took, 1);
    EXPECT_EQ(lock.owner, 0);
}

TEST(WmcStrings, WhiteSpaceTrimAndWords) {
    char* out = nullptr;
    ASSERT_EQ(rmWhiteSpaces("  a   b 'c   d'  ", &out), 0);
    EXPECT_STREQ(out, "a b 'c   d'");
    free(out);
    ASSERT_EQ(rmWhiteSpaces("x \t\"y  \n z\"\t\t", &out), 0);
    EXPECT_STREQ(out, "x \"y  \n z\"");
    free(out);
    EXPECT_EQ(rmWhiteSpaces(nullptr, &out), -1);

    char text[] = " \t name \n";
    char* cursor = text;
    EXPECT_EQ(wmc_trim(&cursor), 0);
    EXPECT_STREQ(cursor, "name");
    EXPECT_EQ(wmc_trim(nullptr), -1);

    EXPECT_STREQ(wmc_first_word("  12 GB"), "12");
    EXPECT_STREQ(wmc_first_word("   "), "");
    EXPECT_EQ(wmc_first_word(nullptr), nullptr);
    EXPECT_EQ(strlen(wmc_first_word(std::string(600, 'w').c_str())), 511u);

    char* grown = wmc_strappend(strdup("ab"), "cd");
    EXPECT_STREQ(grown, "abcd");
    EXPECT_EQ(wmc_strappend(grown, nullptr), grown);
    free(grown);
    char* fresh = wmc_strappend(nullptr, "t");
    EXPECT_STREQ(fresh, "t");
    free(fresh);

    EXPECT_EQ(wmc_strcmp(nullptr, "a"), -1);
    EXPECT_EQ(wmc_strcmp("b", "a"), 1);
    EXPECT_EQ(wmc_strcmp("\xff", "a"), 1);  // unsigned bytes
    EXPECT_STREQ(wmc_lltoa(-9000000000LL), "-9000000000");
}

TEST(WmcStrings, OpcodeNamesAreBoundsChecked) {
    EXPECT_STREQ(wmc_opcode_name(0), "PROV_REQ_NEWVM");
    EXPECT_STREQ(wmc_opcode_name(9), "PROV_REQ_INSTALL_VM");
    EXPECT_STREQ(wmc_opcode_name(16), "PROV_REQ_DELETE_CHECKPOINT");
    EXPECT_STREQ(wmc_opcode_name(17), "unknown");
    EXPECT_STREQ(wmc_opcode_name(-1), "unknown");
}

TEST(WmcStrings, MachineTypeMatches) {
    struct Case {
        int wanted, type, match;
    } cases[] = {
        {4, 4, 1}, {4, 1, 0}, {2, 2, 1}, {2, 8, 1}, {2, 1, 0},
        {1, 1, 1}, {1, 8, 1}, {1, 4, 0}, {8, 8, 0}, {0, 15, 0},
    };
    for (const auto& c : cases)
        EXPECT_EQ(wmc_mtype_matches(c.wanted, c.type), c.match) << c.wanted << " " << c.type;
}

TEST(WmcLists, StringListsAndGroups) {
    sList* list = slistCreate();
    EXPECT_EQ(wmc_strlist_has(list, "x"), 1);  // an empty filter admits everything
    EXPECT_EQ(wmc_strlist_has(nullptr, "x"), 1);
    EXPECT_EQ(wmc_strlist_has(list, nullptr), 0);
    wmc_strlist_add_unique(list, "a");
    wmc_strlist_add_unique(list, "b");
    wmc_strlist_add_unique(list, "a");
    EXPECT_EQ(list->count, 2);
    EXPECT_STREQ(static_cast<char*>(slistFirst(list)), "b");  // grows at the front
    EXPECT_EQ(wmc_strlist_has(list, "a"), 1);
    EXPECT_EQ(wmc_strlist_has(list, "c"), 0);

    auto cmp = [](void* a, void* b) {
        return strcmp(static_cast<char*>(a), static_cast<char*>(b));
    };
    char c[] = "c";
    char a[] = "a";
    EXPECT_EQ(wmc_list_add_unique(list, a, cmp), -2);
    EXPECT_EQ(wmc_list_add_unique(list, c, cmp), 0);
    EXPECT_EQ(wmc_list_add_unique(nullptr, c, cmp), -1);
    slistRemove(list, c);
    wmc_strlist_free(list);

    sList* words = _wmc_convert_resgroups(" rg1  rg2\nrg3 ");
    ASSERT_NE(words, nullptr);
    EXPECT_EQ(words->count, 3);
    EXPECT_STREQ(static_cast<char*>(slistFirst(words)), "rg3");
    wmc_strlist_free(words);
    EXPECT_EQ(_wmc_convert_resgroups(" \n "), nullptr);
    EXPECT_EQ(_wmc_convert_resgroups(nullptr), nullptr);

    sList* kept = slistCreate();
    slistPush(kept, a);
    wmc_list_clear(kept);
    EXPECT_EQ(kept->count, 0);
    wmc_list_free(kept);
}

}  // namespace
