// Replay of the event log at start-up: records written by the module's own
// writers into the live log of a started module are read back into the
// provisioning manager's tables and the inventory's host controls.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "wmc/event.h"
#include "wmc/provmgr.h"
#include "wmc/prvlib.h"
#include "wmc/replay.h"
#include "wmc/resmgr.h"
#include "wmc/testsupport/wmcinv.h"

using wmctest::hasLog;
using wmctest::PrvRec;

namespace {

const time_t kReplayT0 = 1700000000;

class ReplayTest : public wmctest::WorkDirModuleTest {
  protected:
    void start(const std::string& extra = "") {
        ASSERT_EQ(startModuleAt(kReplayT0, extra), 0) << wmctest::allLogs();
    }
    void hv(const std::string& id) {
        PrvRec r = PrvRec::hypervisor(id, id);
        r.set(&r.mut()->resgroup, "rg1");
        lib_->addMachine(*r.get());
    }
    // Replays what the writers put in the live log (the writers alone do
    // not fill the manager's tables) as at start-up: with the rebuild that
    // follows, after which the log is open for appending again.
    void replay() {
        ASSERT_EQ(wmc_recover_events(0), 0) << wmctest::allLogs();
        ASSERT_NE(wmcEv.stream, nullptr);
    }
    // The records alone, without the rebuild; the log is reopened.
    void replayRecords() {
        ASSERT_EQ(wmc_replay_events(0, 0, 0), 0) << wmctest::allLogs();
        ASSERT_EQ(wmcEv.stream, nullptr);
        ASSERT_EQ(wmc_event_open_append(1), 0);
    }
    static void logNew(const char* id, const char* workinfo = "12") {
        provRequest* r = wmc_create_prov_request("tester", nullptr, workinfo, nullptr);
        ASSERT_EQ(wmc_log_provreq_new(id, r), 0);
        wmc_free_prov_request(r);
    }
    static void logAction(const char* id, int sub, int step, int action, int opcode,
                          const char* machid = "v1", const char* chkpnt = nullptr) {
        provAction* a =
            wmc_new_prov_action(opcode, 4, "t1", 512, 2, 1, machid, "hv1", 0, "hv0", chkpnt);
        ASSERT_EQ(wmc_log_action_new(id, sub, step, action, a), 0);
        wmc_free_prov_action(a);
    }
    static provInfo* info(const char* id) { return wmc_get_provInfo_by_id(id, nullptr); }
    static subProvInfo* sub(provInfo* p, int index) {
        for (sListNode* n = p->subProvs->first; n != nullptr; n = n->next)
            if (static_cast<subProvInfo*>(n->datum)->index == index)
                return static_cast<subProvInfo*>(n->datum);
        return nullptr;
    }
    // "step:action,action step:..." of a sub-request.
    static std::string shape(subProvInfo* s) {
        std::string out;
        auto* head = listRing(s->steps);
        for (listEntry* le = head->forw; le != head; le = le->forw) {
            auto* st = reinterpret_cast<stepInfo*>(le);
            out += (out.empty() ? "" : " ") + std::to_string(st->index) + ":";
            for (sListNode* n = st->actions->first; n != nullptr; n = n->next)
                out += std::to_string(static_cast<actionInfo*>(n->datum)->index) +
                       (n->next != nullptr ? "," : "");
        }
        return out;
    }
    static actionInfo* firstAction(subProvInfo* s) {
        auto* st = reinterpret_cast<stepInfo*>(listGetFrontEntry(s->steps));
        return static_cast<actionInfo*>(st->actions->first->datum);
    }
};

TEST_F(ReplayTest, NewActionTriggerFinishRebuildsARunningRequest) {
    start();
    logNew("1");
    logAction("1", 1, 1, 1, PROV_REQ_CHECKPOINTVM, "v1", "ck.img");
    ASSERT_EQ(wmc_log_action_trigger("1", 1, 1, 1, "act-7", "v1", kReplayT0 + 5), 0);
    ASSERT_EQ(wmc_log_action_fini("1", 1, 1, 1, PROV_REQ_DONE), 0);
    wmc_set_last_reqId(0);
    replay();
    provInfo* p = info("1");
    ASSERT_NE(p, nullptr) << wmctest::allLogs();
    EXPECT_EQ(p->state, PROV_REQ_IN_PROGRESS);
    EXPECT_EQ(p->requested, kReplayT0);
    EXPECT_STREQ(p->request->who, "tester");
    EXPECT_STREQ(p->request->workinfo, "12");
    EXPECT_EQ(wmc_get_last_reqId(), 1);
    subProvInfo* s = sub(p, 1);
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(shape(s), "1:1");
    EXPECT_EQ(s->state, PROV_REQ_IN_PROGRESS);
    actionInfo* a = firstAction(s);
    EXPECT_EQ(a->state, PROV_REQ_DONE);
    EXPECT_STREQ(a->prvActionId, "act-7");
    EXPECT_STREQ(a->machid, "v1");
    EXPECT_EQ(a->action->opcode, PROV_REQ_CHECKPOINTVM);
    EXPECT_EQ(a->action->memory, 512);
    EXPECT_STREQ(a->action->templ, "t1");
    // Taken from the record: a re-triggered checkpoint needs its file.
    EXPECT_STREQ(a->action->chkpntfilename, "ck.img");
    EXPECT_STREQ(a->action->sourcehv, "hv0");
    // The job knows its request again, and the log is open for appending.
    sList* ids = wmc_get_prov_reqId_by_workinfo("12", nullptr);
    ASSERT_NE(ids, nullptr);
    EXPECT_EQ(ids->count, 1);
    EXPECT_NE(wmcEv.stream, nullptr);
    EXPECT_EQ(wmc_log_provreq_clean("1"), 0);
}

TEST_F(ReplayTest, RequestRecordsSetStatesFlagsAndSkipBadIdentifiers) {
    start();
    logNew("abc");  // not a number above 0
    logNew("0");
    logNew("2");
    logNew("3");
    logNew("4", "NQX");
    logAction("4", 1, 1, 1, PROV_REQ_DELETE_CHECKPOINT);
    pfClockSet(kReplayT0 + 20, 0);
    ASSERT_EQ(wmc_log_provreq_fini("2", PROV_REQ_FAILED, "boom"), 0);
    ASSERT_EQ(wmc_log_provreq_fini("3", PROV_REQ_DONE, "ignored"), 0);
    ASSERT_EQ(wmc_log_provreq_del("3", 1), 0);
    replayRecords();
    EXPECT_EQ(info("abc"), nullptr);
    EXPECT_EQ(info("0"), nullptr);
    provInfo* p2 = info("2");
    ASSERT_NE(p2, nullptr);
    EXPECT_EQ(p2->state, PROV_REQ_FAILED);
    EXPECT_STREQ(p2->errMessage, "boom");
    EXPECT_EQ(p2->finished, kReplayT0 + 20);
    provInfo* p3 = info("3");
    ASSERT_NE(p3, nullptr);
    EXPECT_EQ(p3->state, PROV_REQ_DONE);
    EXPECT_EQ(p3->errMessage, nullptr);
    EXPECT_EQ(p3->flags & 0x6, 0x6);
    ASSERT_NE(info("4"), nullptr);
    EXPECT_EQ(info("4")->flags & 0x80, 0x80);
    EXPECT_EQ(wmc_get_last_reqId(), 4);
}

TEST_F(ReplayTest, CleanRemovesTheRequestAndLaterRecordsOnlyLog) {
    start();
    logNew("1");
    logAction("1", 1, 1, 1, PROV_REQ_POWEROFF);
    ASSERT_EQ(wmc_log_provreq_clean("1"), 0);
    ASSERT_EQ(wmc_log_action_fini("1", 1, 1, 1, PROV_REQ_DONE), 0);
    replay();
    EXPECT_EQ(info("1"), nullptr);
    EXPECT_TRUE(hasLog("_wmc_replay_action_fini: request (1) not found", LOG_DEBUG));
    EXPECT_EQ(wmcEv.cleanCount, 1);
    sList* ids = wmc_get_prov_reqId_by_workinfo("12", nullptr);
    EXPECT_TRUE(ids == nullptr || ids->count == 0);
}

TEST_F(ReplayTest, MissingOrInvalidPartsRemoveTheWholeRequest) {
    struct Case {
        const char* name;
        void (*write)();
        const char* message;
    };
    const Case cases[] = {
        {"second sub-request at step 2", [] { logAction("1", 2, 2, 1, PROV_REQ_POWEROFF); },
         "_wmc_replay_action_new: Invalid provision request: reqID<1>, subID<2>, stepID<2>, "
         "actionID<1>"},
        {"new sub-request past its first step",
         [] {
             logAction("1", 1, 1, 1, PROV_REQ_POWEROFF);
             logAction("1", 3, 2, 1, PROV_REQ_POWEROFF);
         },
         "Invalid provision request: reqID<1>, subID<3>, stepID<2>"},
        {"trigger of a missing sub-request",
         [] {
             logAction("1", 1, 1, 1, PROV_REQ_POWEROFF);
             ASSERT_EQ(wmc_log_action_trigger("1", 9, 1, 1, "a", "v1"), 0);
         },
         "_wmc_replay_action_trigger: sub-request (9) not found"},
        {"finish of a missing step",
         [] {
             logAction("1", 1, 1, 1, PROV_REQ_POWEROFF);
             ASSERT_EQ(wmc_log_action_fini("1", 1, 4, 1, PROV_REQ_DONE), 0);
         },
         "_wmc_replay_action_fini: action (1.1.4.1) not found"},
        {"insert before a missing step",
         [] {
             logAction("1", 1, 1, 1, PROV_REQ_POWEROFF);
             ASSERT_EQ(wmc_log_step_insert("1", 1, 5), 0);
         },
         "_wmc_replay_insert_step: step (5) not found"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        start();
        logNew("1");
        c.write();
        wmctest::logged().clear();
        replay();
        EXPECT_EQ(info("1"), nullptr);
        EXPECT_TRUE(hasLog(c.message)) << wmctest::allLogs();
        wmcFrameReset_();
        unlink((work_ + "/vr.events").c_str());
    }
}

TEST_F(ReplayTest, StepsAndActionsRebuildInOrderAndRepeatsAreIgnored) {
    start();
    logNew("1");
    logAction("1", 1, 1, 1, PROV_REQ_POWEROFF);
    logAction("1", 1, 1, 1, PROV_REQ_POWEROFF);  // the same record twice
    logAction("1", 1, 1, 2, PROV_REQ_POWEROFF, "v2");
    logAction("1", 1, 2, 1, PROV_REQ_POWERON);
    logAction("1", 2, 1, 1, PROV_REQ_IDLEVM, "v3");
    // A step inserted before step 2 takes its number; step 2 becomes 3.
    ASSERT_EQ(wmc_log_step_insert("1", 1, 2), 0);
    logAction("1", 1, 2, 1, PROV_REQ_POWEROFF, "v4");
    ASSERT_EQ(wmc_log_action_trigger("1", 2, 1, 1, "act-2", "v3"), 0);
    replay();
    provInfo* p = info("1");
    ASSERT_NE(p, nullptr) << wmctest::allLogs();
    EXPECT_EQ(shape(sub(p, 1)), "1:2,1 2:1 3:1");
    EXPECT_EQ(shape(sub(p, 2)), "1:1");
    // An idle VM is done as soon as it is triggered.
    EXPECT_EQ(firstAction(sub(p, 2))->state, PROV_REQ_DONE);
    EXPECT_EQ(p->state, PROV_REQ_IN_PROGRESS);
}

TEST_F(ReplayTest, InstallTriggersHoldTheNameInThePreinstallTable) {
    start();
    logNew("1");
    logAction("1", 1, 1, 1, PROV_REQ_INSTALL_VM, "newvm");
    ASSERT_EQ(wmc_log_action_trigger("1", 1, 1, 1, "act-3", "newvm"), 0);
    replay();
    ASSERT_NE(info("1"), nullptr);
    EXPECT_EQ(wmc_is_machine_in_preinstall_tab("newvm"), 1);
    EXPECT_EQ(firstAction(sub(info("1"), 1))->machid, nullptr);
    EXPECT_EQ(firstAction(sub(info("1"), 1))->state, PROV_REQ_IN_PROGRESS);
    wmc_event_close_file(1);
    ASSERT_EQ(wmc_log_action_fini("1", 1, 1, 1, PROV_REQ_FAILED), -1);  // closed
    wmc_event_open_append(1);
    ASSERT_EQ(wmc_log_action_fini("1", 1, 1, 1, PROV_REQ_FAILED), 0);
    wmcFrameReset_();
    start();
    replay();
    EXPECT_EQ(wmc_is_machine_in_preinstall_tab("newvm"), 0);
    EXPECT_EQ(firstAction(sub(info("1"), 1))->state, PROV_REQ_FAILED);
}

// A library call's start is written before the call (no library id) and
// after it.  The first alone rebuilds an action started with its call's
// outcome unknown, which the rebuild keeps; both rebuild the started
// action, an install's name held once.  A call the library refused without
// starting anything is undone by the record after it: the action is NEW
// again, to be triggered at the next check.
TEST_F(ReplayTest, TheRecordsBeforeAndAfterALibraryCall) {
    struct Case {
        const char* name;
        int opcode;
        const char* machid;
        bool after;  // the record after the call too
        int state;
        int unknown;  // kActionStartUnknown, or 0
        const char* prvActionId;
        bool refused = false;  // the record that undoes the start after it
    } cases[] = {
        {"power-off, before only", PROV_REQ_POWEROFF, "v1", false, PROV_REQ_IN_PROGRESS,
         kActionStartUnknown, ""},
        {"power-off, both", PROV_REQ_POWEROFF, "v1", true, PROV_REQ_IN_PROGRESS, 0, "act-3"},
        {"install, before only", PROV_REQ_INSTALL_VM, "newvm", false, PROV_REQ_IN_PROGRESS,
         kActionStartUnknown, ""},
        {"install, both", PROV_REQ_INSTALL_VM, "newvm", true, PROV_REQ_IN_PROGRESS, 0, "act-3"},
        // An idle machine is done without a call: its one record has no id.
        {"idle", PROV_REQ_IDLEVM, "v1", false, PROV_REQ_DONE, 0, ""},
        {"power-off, refused", PROV_REQ_POWEROFF, "v1", false, PROV_REQ_NEW, 0, "", true},
        {"install, refused", PROV_REQ_INSTALL_VM, "newvm", false, PROV_REQ_NEW, 0, "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        wmcFrameReset_();
        unlink((work_ + "/vr.events").c_str());
        wmctest::logged().clear();
        start();
        logNew("1");
        logAction("1", 1, 1, 1, c.opcode, c.machid);
        ASSERT_EQ(wmc_log_action_trigger("1", 1, 1, 1, "", c.machid), 0);
        if (c.after) {
            ASSERT_EQ(wmc_log_action_trigger("1", 1, 1, 1, "act-3", c.machid), 0);
        }
        if (c.refused) {
            ASSERT_EQ(wmc_log_action_retry("1", 1, 1, 1), 0);
        }
        replay();
        ASSERT_NE(info("1"), nullptr) << wmctest::allLogs();
        actionInfo* a = firstAction(sub(info("1"), 1));
        EXPECT_EQ(a->state, c.state);
        EXPECT_EQ(a->flags & kActionStartUnknown, c.unknown);
        EXPECT_STREQ(wmc_or_empty(a->prvActionId), c.prvActionId);
        EXPECT_FALSE(hasLog("no action id is set")) << wmctest::allLogs();
        EXPECT_EQ(a->flags & 0x20, c.refused ? 0x20 : 0);
        if (c.refused) {
            EXPECT_STREQ(wmc_or_empty(a->machid), c.machid);
        }
        if (c.opcode == PROV_REQ_INSTALL_VM) {
            EXPECT_EQ(wmc_is_machine_in_preinstall_tab("newvm"), c.refused ? 0 : 1);
            EXPECT_FALSE(hasLog("already assigned")) << wmctest::allLogs();
        }
    }
}

TEST_F(ReplayTest, SwitchRecordSetsTheRequestCounter) {
    const struct {
        const char* text;
        int64_t expect;
    } cases[] = {{"42", 42}, {"0", 0}, {"-5", 7}, {"abc", 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        start();
        ASSERT_EQ(wmc_log_switchLog(c.text), 0);
        wmc_set_last_reqId(7);
        replay();
        EXPECT_EQ(wmc_get_last_reqId(), c.expect);
        wmcFrameReset_();
        unlink((work_ + "/vr.events").c_str());
    }
}

TEST_F(ReplayTest, HostControlsApplyUpToTheirExpiry) {
    hv("hv1");
    start(param("VR_TIME_PERIOD_INELIGIBLE_TO_REPROVISION_BY_THRESHOLD", "100"));
    ASSERT_EQ(wmc_update_inventory(1), 0) << wmctest::allLogs();
    wmcMcb* mcb = _wmc_getmcbbyid("hv1");
    ASSERT_NE(mcb, nullptr);
    ASSERT_EQ(wmc_log_hostControlLog(1, "hv1"), 0);
    ASSERT_EQ(wmc_log_hostControlLog(1, "gone"), 0);  // not in the inventory yet
    // Exactly as old as the period: still applied.
    pfClockSet(kReplayT0 + 100, 0);
    replay();
    EXPECT_TRUE(mcb->machine->mflags & WMC_MF_INELIGIBLE) << wmctest::allLogs();
    EXPECT_EQ(mcb->ineligibleSince, kReplayT0);
    // A host the inventory does not know yet keeps the control in its
    // placeholder.
    wmcMcb* ph = _wmc_getmcbbyid("#gone");
    ASSERT_NE(ph, nullptr);
    ASSERT_NE(ph->machine, nullptr);
    EXPECT_TRUE(ph->machine->mflags & WMC_MF_INELIGIBLE);
    // Replay writes no new host control record.
    EXPECT_EQ(wmctest::countLog("wmc_log_host_ineligible"), 0);

    // One second older: no effect.
    wmc_unset_machine_ineligible(mcb, 1);
    pfClockSet(kReplayT0 + 101, 0);
    wmctest::logged().clear();
    replay();
    EXPECT_FALSE(mcb->machine->mflags & WMC_MF_INELIGIBLE);
    // Records with another code are refused by the reader; one built here
    // is refused by the replay.
    eventRec rec{};
    rec.type = EVENT_HOSTCTRL;
    rec.time = kReplayT0 + 101;
    snprintf(rec.body.hostControl.hostName, sizeof rec.body.hostControl.hostName, "hv1");
    rec.body.hostControl.opCode = 7;
    EXPECT_EQ(wmc_replay_hostControlLog(&rec), -1);
    EXPECT_TRUE(hasLog("wmc_replay_hostControlLog: unknown opCode (7)", LOG_DEBUG));
    rec.body.hostControl.hostName[0] = '\0';
    EXPECT_EQ(wmc_replay_hostControlLog(&rec), -1);
    // Eligible again after being made ineligible.
    ASSERT_EQ(wmc_log_hostControlLog(2, "hv1"), 0);
    mcb->machine->mflags |= WMC_MF_INELIGIBLE;
    replay();
    EXPECT_FALSE(mcb->machine->mflags & WMC_MF_INELIGIBLE);
}

TEST_F(ReplayTest, ManyCleansSwitchTheLogRightAfterReplay) {
    start();
    wmc_event_switch_setting(10, 60, 5000);
    for (int i = 1; i <= 5000; i++) {
        std::string id = std::to_string(i);
        logNew(id.c_str(), "NQX");
        ASSERT_EQ(wmc_log_provreq_clean(id.c_str()), 0);
    }
    pfClockSet(kReplayT0 + 61, 0);
    replay();
    EXPECT_EQ(wmcEv.cleanCount, 0);
    EXPECT_EQ(wmcEv.lastSwitchTime, kReplayT0 + 61);
    EXPECT_EQ(access((work_ + "/vr.events.0").c_str(), F_OK), 0);
    EXPECT_EQ(wmc_get_last_reqId(), 5000);
    EXPECT_EQ(info("5000"), nullptr);
}

TEST_F(ReplayTest, BufferedReplayReadsFromAnOffsetAndSkipsBadLines) {
    start();
    logNew("1");
    int64_t pos = 0;
    ASSERT_EQ(wmc_getCurVrEventLogPos(&pos), 0);
    logNew("2");
    wmc_event_close_file(1);
    {
        FILE* f = fopen((work_ + "/vr.events").c_str(), "a");
        fputs("\"PROVREQ_NEW\" garbage\n", f);
        fclose(f);
    }
    wmc_event_open_append(1);
    logNew("3");
    ASSERT_EQ(wmc_replay_events(pos, 0, 0), 0);
    EXPECT_EQ(info("1"), nullptr);
    EXPECT_NE(info("2"), nullptr);
    EXPECT_NE(info("3"), nullptr);
    EXPECT_EQ(wmcEv.stream, nullptr);
    EXPECT_TRUE(hasLog("wmc_replay_events: Replaying events finished"));
    EXPECT_EQ(wmc_replay_event(nullptr), -1);
    wmcEventReset_();
    EXPECT_EQ(wmc_replay_events(0, 0, 0), -1);
    EXPECT_EQ(wmc_recover_events(0), -1);
}

// What replay restores of the manager's requests, one line per action.
std::string restored() {
    std::string out;
    auto* head = listRing(wmcPm.requests);
    for (listEntry* le = head->forw; le != head; le = le->forw) {
        auto* p = reinterpret_cast<provInfo*>(le);
        for (sListNode* sn = p->subProvs->first; sn != nullptr; sn = sn->next) {
            auto* s = static_cast<subProvInfo*>(sn->datum);
            auto* sh = listRing(s->steps);
            for (listEntry* se = sh->forw; se != sh; se = se->forw) {
                auto* st = reinterpret_cast<stepInfo*>(se);
                for (sListNode* an = st->actions->first; an != nullptr; an = an->next) {
                    auto* a = static_cast<actionInfo*>(an->datum);
                    out += std::string(p->reqId) + " " + wmc_state_name(p->state) + " " +
                           p->request->workinfo + " " + std::to_string(s->index) + "." +
                           std::to_string(st->index) + "." + std::to_string(a->index) + " op" +
                           std::to_string(a->action->opcode) + " " + wmc_or_empty(a->machid) + " " +
                           wmc_or_empty(a->prvActionId) + " " + wmc_or_empty(a->action->host) +
                           " " + wmc_state_name(a->state) + "\n";
                }
            }
        }
    }
    return out + "last " + std::to_string(wmc_get_last_reqId()) + "\n";
}

provRequest* powerOff(const char* workinfo, const char* machid, const char* host) {
    provRequest* r = wmc_create_prov_request("tester", nullptr, workinfo, nullptr);
    provSubRequest* s = wmc_create_prov_subrequest();
    provStep* st = wmc_create_prov_step();
    wmc_add_action_to_step(
        st, wmc_new_prov_action_basic(PROV_REQ_POWEROFF, 4, nullptr, -1, 1, 1, machid, host, 0));
    wmc_add_step_to_subrequest(s, st, 1);
    wmc_add_subrequest_to_request(r, s);
    return r;
}

TEST_F(ReplayTest, ARestartedModuleRebuildsRequestsStoppedMidFlight) {
    auto seed = [this](int v1State) {
        hv("hv1");
        for (const char* id : {"v1", "v2"}) {
            PrvRec r = PrvRec::vm(id, std::string(id) + "-host", "hv1", id[1] == '1' ? v1State : 1);
            r.mut()->maxmem = 1024;
            r.mut()->ncpus = 1;
            lib_->addMachine(*r.get());
        }
    };
    seed(1);
    start();
    ASSERT_EQ(wmc_update_inventory(1), 0) << wmctest::allLogs();
    for (const char* id : {"v1", "v2"}) {
        provResult* res = nullptr;
        const char* job = id[1] == '1' ? "12" : "13";
        ASSERT_EQ(wmc_provision(powerOff(job, id, "hv1"), &res), 0) << wmctest::allLogs();
        wmc_free_provresult(res);
        free(res);
    }
    ASSERT_EQ(wmc_check_provision_requests(), 0) << wmctest::allLogs();
    // The first request ends; the second still waits for the library.
    lib_->setAction("act-1", 3);
    lib_->setMachineState("v1", 2);
    pfClockSet(kReplayT0 + 15, 0);
    ASSERT_EQ(wmc_update_inventory(1), 0);
    ASSERT_EQ(wmc_check_provision_requests(), 0);
    const std::string before = restored();
    ASSERT_EQ(before,
              "1 PROV_REQ_DONE 12 1.1.1 op2 v1 act-1 hv1 PROV_REQ_DONE\n"
              "2 PROV_REQ_IN_PROGRESS 13 1.1.1 op2 v2 act-2 hv1 PROV_REQ_IN_PROGRESS\n"
              "last 2\n");

    // Stopped without any shutdown work; a new process starts over the
    // same work directory and a library that knows the same world.
    const std::string out = dir_.path() + "/restored";
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        wmcFrameReset_();
        lib_->reset();
        seed(2);
        lib_->addAction("act-2", 2);
        ModuleTest::SetUp();
        std::string got;
        wmc_hostParams p = params(0);
        if (wmc_init(&p) == 0 && wmc_update_inventory(1) == 0 && wmc_recover_events(0) == 0)
            got = restored();
        std::ofstream(out) << got;
        _exit(got.empty() ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    std::ifstream in(out);
    std::stringstream ss;
    ss << in.rdbuf();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(ss.str(), before);
}

TEST_F(ReplayTest, HostControlTimesAtTheEndsOfTheRangeAreCompared) {
    pfClockSet(kReplayT0, 0);
    eventRec r{};
    r.type = EVENT_HOSTCTRL;
    strcpy(r.body.hostControl.hostName, "hv1");
    r.body.hostControl.opCode = 3;  // refused only when the record is recent enough to apply
    struct {
        int64_t time;
        int rc;
    } cases[] = {{INT64_MIN, 0}, {kReplayT0 - 3601, 0}, {kReplayT0 - 3600, -1}, {INT64_MAX, -1}};
    for (const auto& c : cases) {
        r.time = c.time;
        EXPECT_EQ(wmc_replay_hostControlLog(&r), c.rc) << c.time;
    }
}

}  // namespace
