// The event iterator's filters as a table over one small log, and the
// buffered-file reader that feeds it.
#include "wmc/eventiter.h"

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/confread.h"
#include "wmc/eventrec.h"
#include "wmc/testsupport/wmcfixture.h"

using wmctest::hasLog;

namespace {

// The log every case loads, one request after the other:
//   request 1 (work 42) is done and cleaned; request 2 (work element
//   3*2^20+42) failed; request 3 (work 7, created late) was deleted.
const char* const kLog =
    "#80\n"
    "\"PROVREQ_NEW\" \"1.0\" 100 \"1\" \"42\" \"u\" 1\n"
    "\"ACTION_NEW\" \"1.0\" 101 \"1\" 1 1 1 0 4 \"vm1\" 1 0 \"t\" \"hv\" \"\" \"\"\n"
    "\"PROVREQ_FINI\" \"1.0\" 102 \"1\" 0 \"\"\n"
    "\"PROVREQ_NEW\" \"1.0\" 110 \"2\" \"3145770\" \"u\" 1\n"
    "\"SWITCH_LOG\" \"1.0\" 111 \"3\"\n"
    "\"HOSTCTRL\" \"1.0\" 112 \"h1\" 1\n"
    "\"PROVREQ_SETWORKINFO\" \"1.0\" 113 \"vm1\" \"42\"\n"
    "\"PROVREQ_FINI\" \"1.0\" 114 \"2\" 1 \"oops\"\n"
    "\"PROVREQ_NEW\" \"1.0\" 500 \"3\" \"7\" \"u\" 0\n"
    "\"PROVREQ_DEL\" \"1.0\" 501 \"3\" 0\n"
    "\"PROVREQ_CLEAN\" \"1.0\" 502 \"1\"\n";

class EventIterTest : public wmctest::ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        _gparams.log_handler = wmctest::sink;
        _gparams.debug = 1;
        testutil::writeFile(dir_.file("vr.events"), kLog);
    }
    // Reads the log through the buffered reader; each record is offered to
    // the iterator.  The load results in file order.
    std::vector<int> load(eventIter* it) {
        std::vector<int> results;
        bufFile* f = openBufFile_(dir_.file("vr.events").c_str(), "r", 0, 0, 0);
        EXPECT_NE(f, nullptr);
        int line = 0;
        eventRec* rec = nullptr;
        int rc;
        while ((rc = _wmc_get_event_record_by_handler(f, &line, &rec)) != 2) {
            EXPECT_EQ(rc, 0) << wmctest::allLogs();
            if (rc == 0) {
                results.push_back(wmc_event_iter_load(it, rec));
                wmc_free_event_record(rec);
            }
        }
        closeBufFile_(f);
        return results;
    }
    // The walk as "TYPE:time" words.
    static std::string walk(eventIter* it) {
        std::string out;
        for (const eventRec* r; (r = wmc_event_iter_next(it)) != nullptr;)
            out += (out.empty() ? "" : " ") + std::string(wmc_event_type_name(r->type)) + ":" +
                   std::to_string(r->time);
        return out;
    }
    static hTab* set(std::vector<const char*> keys) {
        auto* t = static_cast<hTab*>(calloc(1, sizeof(hTab)));
        h_initTab(t, 10);
        for (const char* k : keys)
            h_addEnt_(t, k, nullptr);
        return t;
    }
};

int hookSays42(const char* work) {
    return strcmp(work, "42") == 0;
}

TEST_F(EventIterTest, FiltersAsATable) {
    struct Case {
        const char* what;
        std::vector<const char*> reqIds;
        std::vector<const char*> workIds;
        uint32_t mask;
        int64_t from, to;
        int (*hook)(const char*);
        const char* walk;
    };
    const Case cases[] = {
        {"cleaned requests hide every record, the earlier ones too",
         {},
         {},
         WMC_EVF_CLEANED,
         0,
         0,
         nullptr,
         "PROVREQ_NEW:110 PROVREQ_FINI:114 PROVREQ_NEW:500 PROVREQ_DEL:501"},
        {"failed and deleted ones excluded",
         {},
         {},
         WMC_EVF_FAILED | WMC_EVF_DELETED,
         0,
         0,
         nullptr,
         "PROVREQ_NEW:100 ACTION_NEW:101 PROVREQ_FINI:102 PROVREQ_CLEAN:502"},
        {"by request id", {"3"}, {}, 0, 0, 0, nullptr, "PROVREQ_NEW:500 PROVREQ_DEL:501"},
        {"work by key and by element id",
         {},
         {"42"},
         0,
         0,
         0,
         nullptr,
         "PROVREQ_NEW:100 ACTION_NEW:101 PROVREQ_FINI:102 PROVREQ_NEW:110 PROVREQ_FINI:114 "
         "PROVREQ_CLEAN:502"},
        {"work that no request serves passes nothing", {}, {"8"}, 0, 0, 0, nullptr, ""},
        {"creation window", {}, {}, 0, 105, 400, nullptr, "PROVREQ_NEW:110 PROVREQ_FINI:114"},
        {"work information hook",
         {},
         {},
         WMC_EVF_DONE | WMC_EVF_FAILED | WMC_EVF_DELETED,
         0,
         0,
         hookSays42,
         "PROVREQ_SETWORKINFO:113"},
    };
    for (const auto& c : cases) {
        eventFilter f{};
        if (!c.reqIds.empty())
            f.reqIds = set(c.reqIds);
        if (!c.workIds.empty())
            f.workIds = set(c.workIds);
        f.statusMask = c.mask;
        f.timeFrom = c.from;
        f.timeTo = c.to;
        f.workInfoHook = c.hook;
        eventIter* it = wmc_event_iter_init("test", &f);
        ASSERT_NE(it, nullptr);
        load(it);
        EXPECT_EQ(walk(it), c.walk) << c.what;
        wmc_event_iter_fini(it);
        wmc_event_filter_clear(&f);
        EXPECT_EQ(f.reqIds, nullptr);
    }
}

TEST_F(EventIterTest, WithoutAFilterEverythingPassesInOrderAndRewinds) {
    eventIter* it = wmc_event_iter_init("all", nullptr);
    ASSERT_NE(it, nullptr);
    for (int rc : load(it))
        EXPECT_EQ(rc, 0);
    const std::string all =
        "PROVREQ_NEW:100 ACTION_NEW:101 PROVREQ_FINI:102 PROVREQ_NEW:110 SWITCH_LOG:111 "
        "HOSTCTRL:112 PROVREQ_SETWORKINFO:113 PROVREQ_FINI:114 PROVREQ_NEW:500 PROVREQ_DEL:501 "
        "PROVREQ_CLEAN:502";
    EXPECT_EQ(walk(it), all);
    EXPECT_EQ(walk(it), "");
    wmc_event_iter_rewind(it);
    EXPECT_EQ(walk(it), all);
    wmc_event_iter_fini(it);
}

TEST_F(EventIterTest, RecordsWithoutARequestAreRefusedWhenRequestsAreNamed) {
    eventFilter f{};
    f.reqIds = set({"1"});
    eventIter* it = wmc_event_iter_init("ids", &f);
    eventRec m{};
    m.type = EVENT_MACHINE;
    EXPECT_EQ(wmc_event_iter_load(it, &m), -1);
    EXPECT_TRUE(
        hasLog("wmc_event_iter_load: Provision request cannot be identified. Ignore.", LOG_DEBUG));
    eventRec t{};
    t.type = EVENT_TEMPLATE;
    char members[2][EV_NAME + 1] = {"a", "b"};
    t.body.tmpl.nMembers = 2;
    t.body.tmpl.members = members;
    eventIter* plain = wmc_event_iter_init("plain", nullptr);
    EXPECT_EQ(wmc_event_iter_load(plain, &t), 0);  // the members are copied
    const eventRec* back = wmc_event_iter_next(plain);
    ASSERT_NE(back, nullptr);
    EXPECT_NE(back->body.tmpl.members, t.body.tmpl.members);
    EXPECT_STREQ(back->body.tmpl.members[1], "b");
    wmc_event_iter_fini(plain);
    wmc_event_iter_fini(it);
    wmc_event_filter_clear(&f);
}

TEST_F(EventIterTest, BadArguments) {
    EXPECT_EQ(wmc_event_iter_init("", nullptr), nullptr);
    EXPECT_TRUE(hasLog("wmc_event_iter_init: Invalid input argument: name <>", LOG_ERR));
    EXPECT_EQ(wmc_event_iter_init(nullptr, nullptr), nullptr);
    EXPECT_TRUE(hasLog("wmc_event_iter_init: Invalid input argument: name <null>", LOG_ERR));
    eventRec r{};
    EXPECT_EQ(wmc_event_iter_load(nullptr, &r), -1);
    EXPECT_EQ(wmc_event_iter_next(nullptr), nullptr);
    EXPECT_TRUE(hasLog(
        "wmc_event_iter_next: Invalid input argument: the iterator must be initialized", LOG_ERR));
    wmc_event_iter_fini(nullptr);
    wmc_event_filter_clear(nullptr);
}

TEST_F(EventIterTest, BufferedReaderSkipsBadLinesWithTheirReason) {
    struct Case {
        const char* line;
        const char* reason;
    };
    const Case cases[] = {
        {"", "bad eventType"},
        {"\"machine\" \"1.0\" 1 \"x\"", "bad eventType"},
        {"\"PROVREQ_CLEAN\" \"123456789012\" 1 \"x\"", "bad eventVersion"},
        {"\"PROVREQ_CLEAN\" \"1.0\" when \"x\"", "bad eventTimeStamp"},
        {"\"PROVREQ_DEL\" \"1.0\" 1 \"x\" nine", "\"PROVREQ_DEL\" \"1.0\" 1 \"x\" nine"},
    };
    std::string text = "# comment\n";
    for (const auto& c : cases)
        text += std::string(c.line) + "\n";
    text += "\"PROVREQ_CLEAN\" \"1.0\" 5 \"ok\"\n";
    text += "\"PROVREQ_CLEAN\" \"1.0\" 6 \"torn\"";  // cut before its line feed: no record
    testutil::writeFile(dir_.file("bad"), text);
    bufFile* f = openBufFile_(dir_.file("bad").c_str(), "r", 0, 0, 0);
    ASSERT_NE(f, nullptr);
    int line = 0;
    eventRec* rec = nullptr;
    for (const auto& c : cases) {
        wmctest::logged().clear();
        EXPECT_EQ(_wmc_get_event_record_by_handler(f, &line, &rec), -1) << c.line;
        EXPECT_EQ(rec, nullptr);
        EXPECT_TRUE(hasLog("_wmc_get_event_record_by_handler: Reading event file <" +
                               dir_.file("bad") + "> at line <" + std::to_string(line) +
                               ">, Bad event format: " + c.reason,
                           LOG_ERR))
            << c.line << "\n"
            << wmctest::allLogs();
    }
    ASSERT_EQ(_wmc_get_event_record_by_handler(f, &line, &rec), 0);
    EXPECT_STREQ(rec->body.provClean.reqID, "ok");
    EXPECT_EQ(line, 6);  // comment lines are not counted
    wmc_free_event_record(rec);
    EXPECT_EQ(_wmc_get_event_record_by_handler(f, &line, &rec), 2);
    closeBufFile_(f);
}

}  // namespace
