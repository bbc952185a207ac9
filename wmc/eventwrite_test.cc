// The event log at run time: names, the header written once, the record
// writers as golden lines, their refusals, the owner rule, the switch
// thresholds and the switch itself.
#include "wmc/event.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "wmc/provmgr.h"
#include "wmc/testhooks.h"
#include "wmc/testsupport/wmcinv.h"

using wmctest::hasLog;

namespace {

const std::string kHeader = "#80" + std::string(76, ' ') + "\n";

class EventLogTest : public wmctest::EventDirTest {
  protected:
    void start() {
        ASSERT_EQ(wmc_event_init("1.0", work_.c_str(), nullptr), 0) << wmctest::allLogs();
        ASSERT_EQ(wmc_event_open_append(1), 0) << wmctest::allLogs();
    }
    std::string live() { return testutil::readFile(work_ + "/vr.events"); }
    // The records of the live log after its header.
    std::string records() {
        std::string all = live();
        return all.size() >= 80 ? all.substr(80) : all;
    }
};

TEST_F(EventLogTest, InitBuildsTheNamesAndRefusesBadArguments) {
    struct Case {
        const char* version;
        const char* dir;
        const char* name;
        int rc;
        const char* message;
        const char* live;
    };
    std::string longDir = "/" + std::string(250, 'd');
    const Case cases[] = {
        {"1.0", "/w", nullptr, 0, nullptr, "/w/vr.events"},
        {"1.0", "/w", "", 0, nullptr, "/w/vr.events"},
        {"1.0", "/w", "other", 0, nullptr, "/w/other"},
        {"", "/w", nullptr, -1, "wmc_event_init: Invalid version is specified", nullptr},
        {nullptr, "/w", nullptr, -1, "wmc_event_init: Invalid version is specified", nullptr},
        {"1.0", "", nullptr, -1, "wmc_event_init: Invalid path is specified", nullptr},
        {"1.0", longDir.c_str(), nullptr, -1, "wmc_event_init: Invalid path is specified", nullptr},
    };
    for (const auto& c : cases) {
        wmcEventReset_();
        wmctest::logged().clear();
        EXPECT_EQ(wmc_event_init(c.version, c.dir, c.name), c.rc) << c.dir;
        if (c.message != nullptr) {
            EXPECT_TRUE(hasLog(c.message, LOG_ERR)) << c.message;
        }
        EXPECT_EQ(wmcEv.initialised, c.rc == 0 ? 1 : 0);
        if (c.live != nullptr) {
            EXPECT_EQ(wmcEv.live, c.live);
            EXPECT_EQ(wmcEv.history, std::string(c.live) + ".0");
            EXPECT_EQ(wmcEv.temp1, std::string(c.live) + ".temp.1");
            EXPECT_EQ(wmcEv.inventoryTmp, "/w/vr.inventory.tmp");
        }
    }
    // Nothing works before a successful start.
    wmcEventReset_();
    EXPECT_EQ(wmc_event_open_append(1), -1);
    EXPECT_EQ(wmc_log_provreq_clean("1"), -1);
    EXPECT_EQ(wmc_event_switch(), -1);
    EXPECT_EQ(wmc_event_is_need_switch(), 0);
}

TEST_F(EventLogTest, HeaderIsWrittenOnceAndRecordsReadBack) {
    start();
    EXPECT_EQ(live(), kHeader);
    pfClockSet(1700000000, 0);
    EXPECT_EQ(wmc_log_provreq_clean("1"), 0);
    ASSERT_EQ(wmc_event_close_file(1), 0);
    ASSERT_EQ(wmc_event_open_append(1), 0);
    EXPECT_EQ(wmc_event_open_append(1), -1);  // already open
    EXPECT_TRUE(hasLog("wmc_event_open_append: Must to call wmc_event_init() before", LOG_ERR));
    EXPECT_EQ(wmc_log_provreq_del("2", 4), 0);
    // Each call's records come as a unit behind a mark that readers skip.
    EXPECT_EQ(live(), kHeader + "#unit 1\n\"PROVREQ_CLEAN\" \"1.0\" 1700000000 \"1\"\n" +
                          "#unit 1\n\"PROVREQ_DEL\" \"1.0\" 1700000000 \"2\" 4\n");

    int64_t size = 0;
    EXPECT_EQ(wmc_getCurVrEventLogPos(&size), 0);
    EXPECT_EQ(size, static_cast<int64_t>(live().size()));
    EXPECT_NE(wmcEv.stream, nullptr);  // open again for appending

    ASSERT_EQ(wmc_event_close_file(1), 0);
    int line = 0;
    EXPECT_EQ(wmc_get_event_record(&line), nullptr);
    EXPECT_TRUE(hasLog("wmc_get_event_record: Should to open event file before", LOG_ERR));
    ASSERT_EQ(wmc_event_open_read(1), 0);
    EXPECT_EQ(wmc_event_eof(), 0);
    eventRec* r = wmc_get_event_record(&line);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, EVENT_PROVREQ_CLEAN);
    EXPECT_STREQ(r->body.provClean.reqID, "1");
    r = wmc_get_event_record(&line);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->body.provDel.delFlags, 4);
    EXPECT_EQ(line, 2);
    EXPECT_EQ(wmc_get_event_record(&line), nullptr);
    EXPECT_EQ(wmc_event_eof(), 1);
}

TEST_F(EventLogTest, WritersAsGoldenLines) {
    start();
    pfClockSet(1700000000, 0);
    provAction* act = wmc_new_prov_action(PROV_REQ_RESTARTVM, 4, "t1", 512, 2, 1, "vm1", "hv1", 0,
                                          "hv0", "/ck/1");
    provRequest* req = wmc_create_prov_request("ann\nB", nullptr, "345", nullptr);
    provSubRequest* sub = wmc_create_prov_subrequest();
    wmc_add_subrequest_to_request(req, sub);
    struct Case {
        int rc;
        const char* line;
    };
    const Case cases[] = {
        {wmc_log_provreq_new("12", req),
         "\"PROVREQ_NEW\" \"1.0\" 1700000000 \"12\" \"345\" \"ann B\" 1\n"},
        // The state done writes no message, whatever is given.
        {wmc_log_provreq_fini("12", PROV_REQ_DONE, "ignored"),
         "\"PROVREQ_FINI\" \"1.0\" 1700000000 \"12\" 0 \"\"\n"},
        {wmc_log_provreq_fini("13", PROV_REQ_FAILED, "no \"room\"\r\nat 'hv1'"),
         "\"PROVREQ_FINI\" \"1.0\" 1700000000 \"13\" 1 \"no  room   at  hv1 \"\n"},
        {wmc_log_provreq_del("12", 3), "\"PROVREQ_DEL\" \"1.0\" 1700000000 \"12\" 3\n"},
        {wmc_log_provreq_clean("12"), "\"PROVREQ_CLEAN\" \"1.0\" 1700000000 \"12\"\n"},
        {wmc_log_set_workinfo("vm1", nullptr),
         "\"PROVREQ_SETWORKINFO\" \"1.0\" 1700000000 \"vm1\" \"\"\n"},
        {wmc_log_step_insert("12", 1, 2), "\"SET_INSERT\" \"1.0\" 1700000000 \"12\" 1 2\n"},
        {wmc_log_action_new("12", 1, 2, 3, act),
         "\"ACTION_NEW\" \"1.0\" 1700000000 \"12\" 1 2 3 15 4 \"vm1\" 2 512 \"t1\" \"hv1\" "
         "\"hv0\" \"/ck/1\"\n"},
        {wmc_log_action_trigger("12", 1, 2, 3, "act-9", "vm1", 5000000000LL),
         "\"ACTION_TRIGGER\" \"1.0\" 5000000000 \"12\" 1 2 3 \"act-9\" \"vm1\"\n"},
        {wmc_log_action_trigger("12", 1, 2, 3, "act-9", "vm1"),
         "\"ACTION_TRIGGER\" \"1.0\" 1700000000 \"12\" 1 2 3 \"act-9\" \"vm1\"\n"},
        {wmc_log_action_fini("12", 1, 2, 3, PROV_REQ_FAILED),
         "\"ACTION_FINI\" \"1.0\" 1700000000 \"12\" 1 2 3 1\n"},
        {wmc_log_switchLog(nullptr), "\"SWITCH_LOG\" \"1.0\" 1700000000 \"0\"\n"},
        {wmc_log_switchLog("41"), "\"SWITCH_LOG\" \"1.0\" 1700000000 \"41\"\n"},
        {wmc_log_host_ineligible("h1"), "\"HOSTCTRL\" \"1.0\" 1700000000 \"h1\" 1\n"},
        {wmc_log_host_eligible("h1"), "\"HOSTCTRL\" \"1.0\" 1700000000 \"h1\" 2\n"},
    };
    std::string want;
    for (const auto& c : cases) {
        EXPECT_EQ(c.rc, 0) << c.line;
        want += std::string("#unit 1\n") + c.line;
    }
    EXPECT_EQ(records(), want);
    // Every line reads back as one record.
    ASSERT_EQ(wmc_event_close_file(1), 0);
    ASSERT_EQ(wmc_event_open_read(1), 0);
    int line = 0;
    int n = 0;
    while (wmc_get_event_record(&line) != nullptr)
        n++;
    EXPECT_EQ(n, static_cast<int>(sizeof cases / sizeof cases[0]));
    wmc_free_prov_action(act);
    wmc_free_prov_request(req);
}

TEST_F(EventLogTest, WritersRefuseBadArgumentsAndWriteNothing) {
    start();
    provAction* act =
        wmc_new_prov_action(PROV_REQ_NEWVM, 4, "t1", 0, 1, 1, "vm1", "hv1", 0, nullptr, nullptr);
    provRequest* req = wmc_create_prov_request("who", nullptr, "1", nullptr);
    std::string longId(1025, 'm');
    std::string longWork(24, '7');
    struct Case {
        int rc;
        const char* message;
    };
    const Case cases[] = {
        {wmc_log_provreq_new("", req), "wmc_log_provreq_new: Invalid input argument <reqID>"},
        {wmc_log_provreq_new("1", nullptr),
         "wmc_log_provreq_new: Invalid input argument <provReq>"},
        {wmc_log_provreq_fini(nullptr, 2, ""), "wmc_log_provreq_fini: Null provision request ID"},
        {wmc_log_provreq_del("", 0), "wmc_log_provreq_del: Invalid input argument <reqID>"},
        {wmc_log_provreq_clean(nullptr),
         "wmc_log_provreq_clean: Invalid input argument reqID<null>"},
        {wmc_log_set_workinfo("", "1"), "wmc_log_set_workinfo: Invalid input argument machine <>"},
        {wmc_log_step_insert("1", 1, -2),
         "wmc_log_step_insert: Invalid input argument reqID <1>, subreqID <1>, stepID <-2>"},
        {wmc_log_action_new("1", 1, -1, 1, act),
         "wmc_log_action_new: Invalid input argument subreqID <1>, stepID <-1>, actionID <1>"},
        {wmc_log_action_new("", 1, 1, 1, act),
         "wmc_log_action_new: Invalid input argument reqID<>"},
        {wmc_log_action_new("1", 1, 1, 1, nullptr),
         "wmc_log_action_new: Invalid input argument <action>"},
        {wmc_log_action_trigger("1", -1, 1, 1, "a", "m"),
         "wmc_log_action_trigger: Invalid input argument subreqID <-1>, stepID <1>, actionID <1>"},
        {wmc_log_action_fini("1", 1, 1, -3, 2),
         "wmc_log_action_fini: Invalid input argument subreqID <1>, stepID <1>, actionID <-3>"},
        // Identifiers that do not fit are refused, never cut.
        {wmc_log_set_workinfo(longId.c_str(), "1"), "wmc_log_set_workinfo: machine <"},
        {wmc_log_set_workinfo("vm1", longWork.c_str()), "wmc_log_set_workinfo: workinfo <"},
        {wmc_log_action_trigger("1", 1, 1, 1, "a", longId.c_str()),
         "wmc_log_action_trigger: machineId <"},
        {wmc_log_hostControlLog(1, nullptr), nullptr},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.rc, -1) << (c.message ? c.message : "");
        if (c.message != nullptr) {
            EXPECT_TRUE(hasLog(c.message, LOG_ERR)) << c.message << "\n" << wmctest::allLogs();
        }
    }
    EXPECT_EQ(live(), kHeader);

    // A closed log: each writer names it in its own words.
    ASSERT_EQ(wmc_event_close_file(1), 0);
    EXPECT_EQ(wmc_log_provreq_new("1", req), -1);
    EXPECT_TRUE(hasLog("wmc_log_provreq_new: should call wmc_event_init() first", LOG_ERR));
    EXPECT_EQ(wmc_log_provreq_clean("1"), -1);
    EXPECT_TRUE(
        hasLog("wmc_log_provreq_clean: Event file is closed or hasn't been opened yet", LOG_ERR));
    EXPECT_EQ(wmc_log_host_ineligible("h1"), -1);
    EXPECT_EQ(live(), kHeader);
    wmc_free_prov_action(act);
    wmc_free_prov_request(req);
}

TEST_F(EventLogTest, FilesFollowTheOwnerRuleAndNoSymlink) {
    ASSERT_EQ(wmc_event_init("1.0", work_.c_str(), nullptr), 0);
    wmc_event_set_uids(static_cast<int>(geteuid()), 65534);
    sigset_t before;
    pthread_sigmask(SIG_SETMASK, nullptr, &before);
    ASSERT_EQ(wmc_event_open_append(1), 0);
    struct stat st;
    ASSERT_EQ(stat((work_ + "/vr.events").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    // The signal mask is the caller's again.
    sigset_t after;
    pthread_sigmask(SIG_SETMASK, nullptr, &after);
    EXPECT_EQ(sigismember(&after, SIGALRM), sigismember(&before, SIGALRM));

    // An existing file keeps its owner.
    ASSERT_EQ(wmc_event_close_file(1), 0);
    ASSERT_EQ(chown((work_ + "/vr.events").c_str(), 0, 0), 0);
    ASSERT_EQ(wmc_event_open_append(1), 0);
    ASSERT_EQ(stat((work_ + "/vr.events").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(wmc_event_close_file(1), 0);

    // A symbolic link planted in place of the log is not followed.
    std::string target = dir_.path() + "/elsewhere";
    testutil::writeFile(target, "keep");
    unlink((work_ + "/vr.events").c_str());
    ASSERT_EQ(symlink(target.c_str(), (work_ + "/vr.events").c_str()), 0);
    EXPECT_EQ(wmc_event_open_append(1), -1);
    EXPECT_TRUE(hasLog("_wmc_open_event_file: " + work_ + "/vr.events, ", LOG_WARNING));
    EXPECT_EQ(testutil::readFile(target), "keep");
    EXPECT_EQ(_wmc_open_event_file("", WMC_EV_READ, 0), nullptr);
    EXPECT_TRUE(hasLog("_wmc_open_event_file: Invalid input argument", LOG_ERR));
    EXPECT_EQ(_wmc_open_event_file(target.c_str(), 4, 0), nullptr);
}

TEST_F(EventLogTest, SwitchThresholds) {
    struct Case {
        int clean;
        int64_t elapsed;
        int disabled;
        int want;
    };
    const Case cases[] = {
        {4999, 1800, 0, 0}, {5000, 1800, 0, 1}, {5000, 1799, 0, 0},
        {6000, 9000, 0, 1}, {5000, 1800, 1, 0}, {0, 9000, 0, 0},
    };
    for (const auto& c : cases) {
        wmcEventReset_();
        wmc_gparams params{};
        params.event_files_max_num = -1;
        params.min_switch_event_interval = -1;
        params.max_finished_requests = 0;
        pfClockSet(1000000, 0);
        ASSERT_EQ(wmc_event_switch_setting_from_params(&params), 0);
        EXPECT_EQ(params.event_files_max_num, 10);
        EXPECT_EQ(params.min_switch_event_interval, 1800);
        ASSERT_EQ(wmc_event_init("1.0", work_.c_str(), nullptr), 0);
        wmc_event_switch_setting(params.event_files_max_num, params.min_switch_event_interval,
                                 params.max_finished_requests);
        EXPECT_EQ(wmcEv.maxReqs, 5000);  // 0 keeps the previous value
        for (int i = 0; i < c.clean; i++)
            wmc_event_count_clean();
        if (c.disabled)
            wmc_event_disable_switch_events();
        pfClockSet(1000000 + c.elapsed, 0);
        EXPECT_EQ(wmc_event_is_need_switch(), c.want)
            << c.clean << " after " << c.elapsed << "s, disabled " << c.disabled;
    }
    // After a failed switch half of maxReqs is counted, after a good one none.
    wmc_event_reset_count(1);
    EXPECT_EQ(wmcEv.cleanCount, 2500);
    wmc_event_reset_count(0);
    EXPECT_EQ(wmcEv.cleanCount, 0);
    EXPECT_EQ(wmc_event_is_switching(), 0);
}

TEST_F(EventLogTest, SwitchSettingKeepsValidValues) {
    wmc_event_switch_setting(3, 60, 100);
    wmc_event_switch_setting(0, -1, 0);
    EXPECT_EQ(wmcEv.maxFiles, 3);
    EXPECT_EQ(wmcEv.minInterval, 60);
    EXPECT_EQ(wmcEv.maxReqs, 100);
    EXPECT_TRUE(hasLog(
        "wmc_event_switch_setting: Invalid parameter is specified, maxFiles<0>, now will using the "
        "default value",
        LOG_WARNING));
    EXPECT_TRUE(hasLog("Invalid parameter is specified, minInterval<-1>", LOG_WARNING));
    EXPECT_TRUE(hasLog("Invalid parameter is specified, maxReqs<0>", LOG_WARNING));
    ASSERT_EQ(wmc_event_init("1.0", work_.c_str(), nullptr), 0);
    wmc_event_fini(1);
    EXPECT_EQ(wmcEv.maxReqs, 5000);
}

TEST_F(EventLogTest, SwitchCompactsTheLiveLogAndKeepsTheOldOneAside) {
    start();
    pfClockSet(1700000000, 0);
    provRequest* req = wmc_create_prov_request("tester", nullptr, "12", nullptr);
    ASSERT_EQ(wmc_log_provreq_new("1", req), 0);
    ASSERT_EQ(wmc_log_provreq_new("2", req), 0);
    ASSERT_EQ(wmc_log_provreq_fini("2", PROV_REQ_DONE, nullptr), 0);
    ASSERT_EQ(wmc_log_provreq_clean("2"), 0);
    ASSERT_EQ(wmc_log_set_workinfo("m1", "12"), 0);
    ASSERT_EQ(wmc_log_host_ineligible("old"), 0);
    pfClockSet(1700003000, 0);
    ASSERT_EQ(wmc_log_host_ineligible("recent"), 0);
    // An id cleaned once and accepted again (a counter set back) keeps its
    // second life.
    ASSERT_EQ(wmc_log_provreq_new("2", req), 0);
    wmc_free_prov_request(req);
    std::string before = live();

    // The switch refuses to run under an open stream: its appends would
    // go to the old file.
    EXPECT_EQ(wmc_event_switch(), -1);
    // The periodic check's sequence.
    ASSERT_EQ(wmc_event_close_file(1), 0);
    pfClockSet(1700003700, 0);
    ASSERT_EQ(wmc_event_switch(), 0) << wmctest::allLogs();
    wmc_event_reset_count(0);
    ASSERT_EQ(wmc_event_open_append(1), 0);

    // Request 1, the host control that has not expired (3600 s), the new
    // life of request 2 and the counter: what replay needs, nothing else.
    EXPECT_EQ(live(), kHeader +
                          "\"PROVREQ_NEW\" \"1.0\" 1700000000 \"1\" \"12\" \"tester\" 0\n"
                          "\"HOSTCTRL\" \"1.0\" 1700003000 \"recent\" 1\n"
                          "\"PROVREQ_NEW\" \"1.0\" 1700003000 \"2\" \"12\" \"tester\" 0\n"
                          "#unit 1\n"
                          "\"SWITCH_LOG\" \"1.0\" 1700003700 \"2\"\n");
    std::string hist = testutil::readFile(work_ + "/vr.events.0");
    ASSERT_GE(hist.size(), 80u);
    EXPECT_EQ(hist.substr(0, 80), "#1700003700" + std::string(68, ' ') + "\n");
    EXPECT_EQ(hist.substr(80), before.substr(80));
    EXPECT_FALSE(testutil::exists(work_ + "/vr.events.temp"));
    EXPECT_FALSE(testutil::exists(work_ + "/vr.events.temp.1"));
    EXPECT_EQ(wmcEv.lastSwitchTime, 1700003700);

    // The next switch replaces the history copy; appends after a switch go
    // to the new live log.
    ASSERT_EQ(wmc_log_provreq_clean("1"), 0);
    std::string second = live();
    ASSERT_EQ(wmc_event_close_file(1), 0);
    pfClockSet(1700003900, 0);
    ASSERT_EQ(wmc_event_switch(), 0);
    hist = testutil::readFile(work_ + "/vr.events.0");
    EXPECT_EQ(hist.substr(0, 11), "#1700003900");
    EXPECT_EQ(hist.substr(80), second.substr(80));
    EXPECT_EQ(live(), kHeader +
                          "\"HOSTCTRL\" \"1.0\" 1700003000 \"recent\" 1\n"
                          "\"PROVREQ_NEW\" \"1.0\" 1700003000 \"2\" \"12\" \"tester\" 0\n"
                          "#unit 1\n"
                          "\"SWITCH_LOG\" \"1.0\" 1700003900 \"2\"\n");

    // A failed switch leaves the live log alone and no scratch file.
    second = live();
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        // As nobody, the directory refuses the temporary file.
        if (setgid(65534) != 0 || setuid(65534) != 0)
            _exit(3);
        _exit(wmc_event_switch() == -1 ? 0 : 4);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(live(), second);
    EXPECT_FALSE(testutil::exists(work_ + "/vr.events.temp"));
    unlink((work_ + "/vr.events").c_str());
    EXPECT_EQ(wmc_event_switch(), -1);
    EXPECT_TRUE(
        hasLog("wmc_event_switch: Failed to open the file <" + work_ + "/vr.events>", LOG_ERR));
}

TEST_F(EventLogTest, ALiveSwitchCarriesOverWhatIsWrittenWhileItCompacts) {
    // The periodic check's switch keeps the stream open: calls go on being
    // written while the log is compacted, and reach the new log.
    start();
    pfClockSet(1700000000, 0);
    provRequest* req = wmc_create_prov_request("tester", nullptr, "12", nullptr);
    ASSERT_EQ(wmc_log_provreq_new("1", req), 0);
    ASSERT_EQ(wmc_log_provreq_new("2", req), 0);
    ASSERT_EQ(wmc_log_provreq_clean("2"), 0);
    int hookRuns = 0;
    wmcSwitchHook_ = [&]() {
        hookRuns++;
        EXPECT_EQ(wmc_log_provreq_new("3", req), 0);
        EXPECT_EQ(wmc_log_provreq_clean("1"), 0);
        wmc_set_last_reqId(3);
    };
    pfClockSet(1700000100, 0);
    ASSERT_EQ(wmc_event_switch_live(), 0) << wmctest::allLogs();
    wmcSwitchHook_ = nullptr;
    EXPECT_EQ(hookRuns, 1);
    // Compacted: request 1 (its removal came later); carried over as they
    // were written: request 3 and the removal of 1; then the counter.
    EXPECT_EQ(live(), kHeader +
                          "\"PROVREQ_NEW\" \"1.0\" 1700000000 \"1\" \"12\" \"tester\" 0\n"
                          "#unit 1\n"
                          "\"PROVREQ_NEW\" \"1.0\" 1700000100 \"3\" \"12\" \"tester\" 0\n"
                          "#unit 1\n"
                          "\"PROVREQ_CLEAN\" \"1.0\" 1700000100 \"1\"\n"
                          "#unit 1\n"
                          "\"SWITCH_LOG\" \"1.0\" 1700000100 \"3\"\n");
    // The stream writes to the new log from now on.
    const std::string before = live();
    ASSERT_EQ(wmc_log_provreq_new("4", req), 0);
    EXPECT_EQ(live(), before +
                          "#unit 1\n"
                          "\"PROVREQ_NEW\" \"1.0\" 1700000100 \"4\" \"12\" \"tester\" 0\n");
    wmc_free_prov_request(req);
    wmc_set_last_reqId(0);
    // With the stream closed it refuses, as the other switch does with it open.
    ASSERT_EQ(wmc_event_close_file(1), 0);
    EXPECT_EQ(wmc_event_switch_live(), -1);
}

TEST_F(EventLogTest, AFailedWriteLeavesNoTraceAndTheNextRecordStartsOnItsOwnLine) {
    start();
    pfClockSet(1700000000, 0);
    ASSERT_EQ(wmc_log_provreq_clean("1"), 0);
    const std::string good = live();
    // Bytes left behind by a write that did not finish (another writer of
    // the file, or a failure whose cut-back failed) are cut before the
    // next record.
    FILE* f = fopen((work_ + "/vr.events").c_str(), "a");
    fputs("\"PROVREQ_CLEAN\" \"1.0\" 17", f);
    fclose(f);
    ASSERT_EQ(wmc_log_provreq_clean("2"), 0);
    const std::string two = "#unit 1\n\"PROVREQ_CLEAN\" \"1.0\" 1700000000 \"2\"\n";
    EXPECT_EQ(live(), good + two);
    // A batch is written whole or not at all, as one unit.
    wmc_event_batch_begin();
    ASSERT_EQ(wmc_log_provreq_clean("3"), 0);
    ASSERT_EQ(wmc_log_provreq_clean("4"), 0);
    EXPECT_EQ(live(), good + two);  // not yet
    ASSERT_EQ(wmc_event_batch_commit(1, "t"), 0);
    const std::string after = live();
    EXPECT_EQ(after, good + two +
                         "#unit 2\n"
                         "\"PROVREQ_CLEAN\" \"1.0\" 1700000000 \"3\"\n"
                         "\"PROVREQ_CLEAN\" \"1.0\" 1700000000 \"4\"\n");
    wmc_event_batch_begin();
    ASSERT_EQ(wmc_log_provreq_clean("5"), 0);
    wmc_event_batch_abort();
    EXPECT_EQ(live(), after);
    // A batch with a record that could not be made writes nothing.
    wmc_event_batch_begin();
    ASSERT_EQ(wmc_log_provreq_clean("6"), 0);
    eventRec bad{};
    bad.type = EVENT_ACTION_RETRY + 1;
    EXPECT_EQ(_wmc_puteventrec_ex(&bad, "t"), -1);
    EXPECT_EQ(wmc_event_batch_commit(1, "t"), -1);
    EXPECT_EQ(live(), after);
}

}  // namespace
