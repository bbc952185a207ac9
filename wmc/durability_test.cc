// What the event log promises across failures: a request the module
// acknowledged is in the log with its id after a full disk, a torn last
// record or a kill -9 at any moment, nothing torn or refused is ever
// replayed, and the log's size follows the live requests, not the history.
// Full disks are real (a small tmpfs in a private mount namespace of a
// child), kills are real (SIGKILL to a child that runs a workload).
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/testseed.h"
#include "wmc/event.h"
#include "wmc/eventrec.h"
#include "wmc/provmgr.h"
#include "wmc/prvlib.h"
#include "wmc/replay.h"
#include "wmc/resmgr.h"
#include "wmc/testsupport/wmcinv.h"

using wmctest::hasLog;
using wmctest::PrvRec;

namespace {

const time_t kT0 = 1700000000;

// A machine id of the given length that still tells its number.
std::string vmName(int i, size_t length) {
    std::string s = "v" + std::to_string(i) + "-";
    if (s.size() < length)
        s += std::string(length - s.size(), 'x');
    return s;
}

provRequest* powerOff(const std::string& workinfo, const std::string& machid) {
    provRequest* r = wmc_create_prov_request("tester", nullptr, workinfo.c_str(), nullptr);
    provSubRequest* s = wmc_create_prov_subrequest();
    provStep* st = wmc_create_prov_step();
    wmc_add_action_to_step(st, wmc_new_prov_action_basic(PROV_REQ_POWEROFF, 4, nullptr, -1, 1, 1,
                                                         machid.c_str(), "hv1", 0));
    wmc_add_step_to_subrequest(s, st, 1);
    wmc_add_subrequest_to_request(r, s);
    return r;
}

// What the manager holds after a replay: each request, its state and
// flags, and each of its steps and actions.
std::string dumpRequests() {
    std::string out;
    auto* head = listRing(wmcPm.requests);
    for (listEntry* le = head->forw; le != head; le = le->forw) {
        auto* p = reinterpret_cast<provInfo*>(le);
        out += std::string(p->reqId) + " " + wmc_state_name(p->state) + " flags " +
               std::to_string(p->flags & 0x6) + " msg <" + wmc_or_empty(p->errMessage) + ">\n";
        for (sListNode* sn = p->subProvs->first; sn != nullptr; sn = sn->next) {
            auto* s = static_cast<subProvInfo*>(sn->datum);
            auto* sh = listRing(s->steps);
            for (listEntry* se = sh->forw; se != sh; se = se->forw) {
                auto* st = reinterpret_cast<stepInfo*>(se);
                out +=
                    "  step " + std::to_string(s->index) + "." + std::to_string(st->index) + "\n";
                for (sListNode* an = st->actions->first; an != nullptr; an = an->next) {
                    auto* a = static_cast<actionInfo*>(an->datum);
                    out += "    action " + std::to_string(a->index) + " " +
                           wmc_state_name(a->state) + " " + wmc_or_empty(a->machid) + " <" +
                           wmc_or_empty(a->prvActionId) + ">\n";
                }
            }
        }
    }
    return out + "last " + std::to_string(wmc_get_last_reqId()) + "\n";
}

// Request id -> machine of its first action, of every request held.
std::map<long long, std::string> heldRequests() {
    std::map<long long, std::string> held;
    auto* head = listRing(wmcPm.requests);
    for (listEntry* le = head->forw; le != head; le = le->forw) {
        auto* p = reinterpret_cast<provInfo*>(le);
        std::string machine;
        auto* s = p->subProvs->first != nullptr
                      ? static_cast<subProvInfo*>(p->subProvs->first->datum)
                      : nullptr;
        if (s != nullptr) {
            auto* st = reinterpret_cast<stepInfo*>(listGetFrontEntry(s->steps));
            if (st != nullptr && st->actions->first != nullptr)
                machine = wmc_or_empty(static_cast<actionInfo*>(st->actions->first->datum)->machid);
        }
        held[atoll(p->reqId)] = machine;
    }
    return held;
}

void writeText(const std::string& path, const std::string& text) {
    std::ofstream(path, std::ios::app) << text;
}

std::vector<std::string> readLines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string l;
    while (std::getline(in, l))
        lines.push_back(l);
    return lines;
}

int64_t fileSize(const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : -1;
}

// Waits for a child; its exit status, or -1 when it did not exit.
int reap(pid_t pid) {
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

class DurableTest : public wmctest::WorkDirModuleTest {
  protected:
    // Starts the module over the work directory (no inventory yet).
    int startModule(const std::string& extra = "") { return startModuleAt(kT0, extra); }
    void start(const std::string& extra = "") {
        ASSERT_EQ(startModule(extra), 0) << wmctest::allLogs();
    }
    // A hypervisor and VMs first..last (ids of the given length), all on.
    void seed(int first, int last, size_t length) {
        PrvRec h = PrvRec::hypervisor("hv1", "hv1");
        h.set(&h.mut()->resgroup, "rg1");
        h.mut()->maxmem = 1 << 20;
        h.mut()->ncpus = 1024;
        lib_->addMachine(*h.get());
        for (int i = first; i <= last; i++) {
            std::string id = vmName(i, length);
            PrvRec r = PrvRec::vm(id, "h" + std::to_string(i), "hv1", 1);
            r.mut()->maxmem = 1024;
            r.mut()->ncpus = 1;
            lib_->addMachine(*r.get());
        }
    }
    // As a new process does after a stop: everything forgotten, the module
    // started again over the same work directory and the same world, the
    // log replayed.  0 when all of that worked.
    int restart(int first, int last, size_t length) {
        wmcFrameReset_();
        lib_->reset();
        seed(first, last, length);
        if (startModule() != 0 || wmc_update_inventory(1) != 0)
            return -1;
        return wmc_recover_events(0);
    }
    int submit(provRequest* r, std::string* id) {
        provResult* res = nullptr;
        int rc = wmc_provision(r, &res);
        if (res != nullptr) {
            if (id != nullptr)
                *id = wmc_or_empty(res->reqId);
            wmc_free_provresult(res);
            free(res);
        }
        return rc;
    }
    std::string live() { return testutil::readFile(work_ + "/vr.events"); }
};

// ---- A full disk ---------------------------------------------------------------------------

TEST_F(DurableTest, AFullDiskRefusesWhatItCannotKeepAndKeepsWhatItAcknowledged) {
    // A 64 kB tmpfs as the work directory, in a mount namespace of a child
    // (it vanishes with the child); the submissions' answers and what a
    // restart finds are written outside it.
    const std::string results = dir_.path() + "/results";
    const int kVms = 600;
    const size_t kIdLength = 300;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        if (unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            mount("tmpfs", work_.c_str(), "tmpfs", 0, "size=64k,mode=0755") != 0)
            _exit(3);
        wmcFrameReset_();
        lib_->reset();
        seed(1, kVms, kIdLength);
        if (startModule() != 0 || wmc_update_inventory(1) != 0)
            _exit(4);
        int failures = 0;
        for (int i = 1; i <= kVms && failures < 40; i++) {
            std::string id;
            int rc = submit(powerOff(std::to_string(1000 + i), vmName(i, kIdLength)), &id);
            if (rc != 0)
                failures++;
            writeText(results, "submit " + std::to_string(i) + " " + std::to_string(rc) + " " +
                                   (rc == 0 ? id : "-") + "\n");
        }
        if (restart(1, kVms, kIdLength) != 0)
            _exit(5);
        std::string text;
        for (const auto& h : heldRequests())
            text += "held " + std::to_string(h.first) + " " + h.second + "\n";
        // Once there is room again, a request made after the restart gets
        // an id never handed out.
        if (mount(nullptr, work_.c_str(), nullptr, MS_REMOUNT, "size=4m") != 0)
            _exit(6);
        std::string id;
        int rc = submit(powerOff("9999", vmName(kVms, kIdLength)), &id);
        text += "next " + std::to_string(rc) + " " + (rc == 0 ? id : "-") + "\n";
        writeText(results, text);
        _exit(0);
    }
    ASSERT_EQ(reap(pid), 0);
    std::map<long long, std::string> acked;
    std::map<long long, std::string> held;
    int refused = 0;
    long long next = -1;
    for (const std::string& l : readLines(results)) {
        std::istringstream in(l);
        std::string kind;
        in >> kind;
        if (kind == "submit") {
            int i = 0, rc = 0;
            std::string id;
            in >> i >> rc >> id;
            if (rc == 0)
                EXPECT_TRUE(acked.emplace(atoll(id.c_str()), vmName(i, kIdLength)).second) << id;
            else
                refused++;
        } else if (kind == "held") {
            long long id = 0;
            std::string machine;
            in >> id >> machine;
            held[id] = machine;
        } else if (kind == "next") {
            int rc = 0;
            std::string id;
            in >> rc >> id;
            ASSERT_EQ(rc, 0);
            next = atoll(id.c_str());
        }
    }
    // The disk did fill up, after some requests had gone through.
    EXPECT_GT(acked.size(), 10u);
    EXPECT_GE(refused, 40);
    // Exactly the acknowledged requests came back, each with its own id
    // and machine; none that was refused.
    EXPECT_EQ(held, acked);
    ASSERT_FALSE(acked.empty());
    EXPECT_GT(next, acked.rbegin()->first);
}

TEST_F(DurableTest, TextsLongerThanTheirFieldsAreRefusedBeforeAnyRecordOrCall) {
    seed(1, 1, 8);
    start();
    ASSERT_EQ(wmc_update_inventory(1), 0);
    const std::string before = live();
    struct Case {
        const char* name;
        std::string templ, workinfo;
        const char* message;
    } cases[] = {
        {"template list", std::string(128, 't'), "12",
         "wmc_validate_action: template of action is longer than 127 characters"},
        {"workinfo", "", std::string(24, '7'),
         "wmc_validate_provReq: workinfo is longer than 23 characters"},
    };
    for (const auto& c : cases) {
        lib_->clearCalls();
        provRequest* r = powerOff(c.workinfo, vmName(1, 8));
        if (!c.templ.empty()) {
            auto* st = static_cast<provStep*>(
                listGetFrontEntry(static_cast<provSubRequest*>(slistFirst(r->subreqs))->steps));
            auto* a = static_cast<provAction*>(st->actions->first->datum);
            free(a->templ);
            a->templ = strdup(c.templ.c_str());
        }
        EXPECT_EQ(submit(r, nullptr), -1) << c.name;
        EXPECT_TRUE(hasLog(c.message, LOG_ERR)) << c.name << "\n" << wmctest::allLogs();
        EXPECT_EQ(lib_->calls(), "") << c.name;
        EXPECT_EQ(live(), before) << c.name;
    }
    EXPECT_EQ(wmc_get_last_reqId(), 0);
    // A request that fits is accepted under the first id.
    std::string id;
    ASSERT_EQ(submit(powerOff("12", vmName(1, 8)), &id), 0) << wmctest::allLogs();
    EXPECT_EQ(id, "1");
}

// ---- Torn tails ------------------------------------------------------------------------------

TEST_F(DurableTest, ATornLastRecordIsCutAndNeverApplied) {
    // Request 1 is in the log whole; one more record of each type follows,
    // cut at several places; after a restart the torn record has no
    // effect, and a request acknowledged after that restart survives the
    // next one.
    auto logNew = [](const char* id) {
        provRequest* r = wmc_create_prov_request("tester", nullptr, "12", nullptr);
        ASSERT_EQ(wmc_log_provreq_new(id, r), 0);
        wmc_free_prov_request(r);
    };
    auto logAction = [](const char* id, int step, int action) {
        provAction* a = wmc_new_prov_action(PROV_REQ_POWEROFF, 4, "t1", 512, 2, 1, "v1", "hv1", 0,
                                            "hv0", "/ck");
        ASSERT_EQ(wmc_log_action_new(id, 1, step, action, a), 0);
        wmc_free_prov_action(a);
    };
    struct Case {
        const char* type;
        void (*write)();
    } cases[] = {
        {"PROVREQ_NEW",
         [] {
             provRequest* r = wmc_create_prov_request("tester", nullptr, "13", nullptr);
             wmc_log_provreq_new("2", r);
             wmc_free_prov_request(r);
         }},
        {"ACTION_NEW",
         [] {
             provAction* a = wmc_new_prov_action(PROV_REQ_POWEROFF, 4, "t1", 512, 2, 1, "v2", "hv1",
                                                 0, "hv0", "/ck");
             wmc_log_action_new("1", 1, 1, 2, a);
             wmc_free_prov_action(a);
         }},
        {"ACTION_TRIGGER", [] { wmc_log_action_trigger("1", 1, 1, 1, "act-77", "v1"); }},
        {"ACTION_FINI", [] { wmc_log_action_fini("1", 1, 1, 1, PROV_REQ_DONE); }},
        {"PROVREQ_FINI", [] { wmc_log_provreq_fini("1", PROV_REQ_FAILED, "it broke"); }},
        {"PROVREQ_DEL", [] { wmc_log_provreq_del("1", 1); }},
        {"PROVREQ_CLEAN", [] { wmc_log_provreq_clean("1"); }},
        {"SET_INSERT", [] { wmc_log_step_insert("1", 1, 1); }},
        {"SWITCH_LOG", [] { wmc_log_switchLog("123456"); }},
    };
    // The state of the log that holds request 1 alone, and of that log
    // with request 3 appended.
    auto fresh = [&]() {
        wmcFrameReset_();
        for (const char* f : {"/vr.events", "/vr.events.0"})
            unlink((work_ + f).c_str());
        start();
        logNew("1");
        logAction("1", 1, 1);
        logAction("1", 2, 1);
    };
    auto replayed = [&]() {
        wmcFrameReset_();
        start();
        EXPECT_EQ(wmc_recover_events(0), 0) << wmctest::allLogs();
        return dumpRequests();
    };
    auto ackNew = [&]() {
        logNew("3");
        logAction("3", 1, 1);
    };
    fresh();
    const std::string base = replayed();
    ackNew();
    const std::string baseAnd3 = replayed();
    ASSERT_NE(base, baseAnd3);
    ASSERT_NE(base.find("1 PROV_REQ_NEW"), std::string::npos) << base;

    for (const auto& c : cases) {
        fresh();
        const int64_t from = fileSize(work_ + "/vr.events");
        c.write();
        const int64_t to = fileSize(work_ + "/vr.events");
        ASSERT_GT(to, from) << c.type;
        const std::string whole = live();
        // The record is a unit of one behind its mark.
        const std::string mark = wmc_event_unit_mark(1);
        ASSERT_EQ(whole.compare(from, mark.size(), mark), 0) << c.type;
        const int64_t at = from + static_cast<int64_t>(mark.size());
        ASSERT_EQ(whole.compare(at + 1, strlen(c.type), c.type), 0) << c.type;
        // Whole, the record does change what replay builds.
        EXPECT_NE(replayed(), base) << c.type;
        const int64_t len = to - at;  // with its line feed
        for (int64_t keep : {int64_t{1}, len / 3, len / 2, len - 3, len - 2, len - 1}) {
            SCOPED_TRACE(std::string(c.type) + " cut after " + std::to_string(keep) + " of " +
                         std::to_string(len));
            wmcFrameReset_();
            testutil::writeFile(work_ + "/vr.events",
                                whole.substr(0, static_cast<size_t>(at + keep)));
            wmctest::logged().clear();
            EXPECT_EQ(replayed(), base);
            EXPECT_TRUE(
                hasLog("dropped " + std::to_string(keep) + " bytes of an unterminated record",
                       LOG_WARNING))
                << wmctest::allLogs();
            // Its mark without its record is an unfinished call: gone too.
            EXPECT_TRUE(
                hasLog("dropped " + std::to_string(mark.size()) + " bytes of an incomplete unit",
                       LOG_WARNING))
                << wmctest::allLogs();
            // The torn bytes are gone before anything new is written.
            EXPECT_EQ(live(), whole.substr(0, static_cast<size_t>(from)));
            ackNew();
            EXPECT_EQ(replayed(), baseAnd3);
        }
    }
}

TEST_F(DurableTest, NumbersAreReadStrictlyAndOverlongLinesRefused) {
    start();
    struct Case {
        const char* line;
        bool valid;
    } cases[] = {
        {"\"ACTION_FINI\" \"1.0\" 5 \"1\" 1 1 1 0", true},
        {"\"ACTION_FINI\" \"1.0\" 5 \"1\" 1 1 1 0x", false},
        {"\"ACTION_FINI\" \"1.0\" 5 \"1\" 1 1 1x 0", false},
        {"\"ACTION_FINI\" \"1.0\" 5 \"1\" 1 1 +1 0", false},
        {"\"ACTION_FINI\" \"1.0\" 5 \"1\" 1 1 1 2147483648", false},
        {"\"ACTION_FINI\" \"1.0\" 5x \"1\" 1 1 1 0", false},
        {"\"ACTION_FINI\" \"1.0\" 99999999999999999999 \"1\" 1 1 1 0", false},
        {"\"ACTION_FINI\" \"1.0\" -5 \"1\" 1 1 1 -0", true},
        {"\"PROVREQ_DEL\" \"1.0\" 5 \"1\" 3\"", false},
    };
    for (const auto& c : cases) {
        const std::string path = dir_.file("one");
        testutil::writeFile(path, std::string(c.line) + "\n");
        FILE* f = fopen(path.c_str(), "r");
        ASSERT_NE(f, nullptr);
        int line = 0;
        EXPECT_EQ(_wmc_get_event_record_ex(f, &line) != nullptr, c.valid) << c.line;
        fclose(f);
    }
    // A line longer than any record can be is read past without being
    // kept, and the reading goes on after it.
    const size_t most = wmc_event_max_line();
    EXPECT_GT(most, 2u * 4095u);
    const std::string good = "\"PROVREQ_CLEAN\" \"1.0\" 5 \"7\"\n";
    const std::string path = dir_.file("long");
    testutil::writeFile(path,
                        "\"PROVREQ_CLEAN\" \"1.0\" 5 \"" + std::string(most, '9') + "\"\n" + good);
    FILE* f = fopen(path.c_str(), "r");
    ASSERT_NE(f, nullptr);
    int line = 0;
    EXPECT_EQ(_wmc_get_event_record_ex(f, &line, most), nullptr);
    EXPECT_TRUE(hasLog("_wmc_get_event_record_ex: line <1> is longer than " + std::to_string(most) +
                       " bytes, refused"));
    eventRec* r = _wmc_get_event_record_ex(f, &line, most);
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->body.provClean.reqID, "7");
    fclose(f);
    // The buffered replay refuses it the same way.
    testutil::writeFile(work_ + "/vr.events",
                        "\"PROVREQ_NEW\" \"1.0\" 5 \"" + std::string(most, '8') +
                            "\" \"12\" \"t\" 1\n\"PROVREQ_NEW\" \"1.0\" 5 \"4\" \"12\" \"t\" 1\n");
    wmc_event_close_file(1);
    ASSERT_EQ(wmc_replay_events(0, 0, 0), 0);
    EXPECT_TRUE(hasLog("line longer than " + std::to_string(most) + " bytes"));
    EXPECT_NE(wmc_get_provInfo_by_id("4", nullptr), nullptr);
}

TEST_F(DurableTest, TheLastPossibleIdIsNeverReplayedNorHandedOut) {
    start();
    testutil::writeFile(work_ + "/vr.events",
                        "\"PROVREQ_NEW\" \"1.0\" 5 \"9223372036854775807\" \"12\" \"t\" 1\n"
                        "\"SWITCH_LOG\" \"1.0\" 5 \"9223372036854775807\"\n"
                        "\"PROVREQ_NEW\" \"1.0\" 5 \"9223372036854775806\" \"13\" \"t\" 1\n");
    wmc_event_close_file(1);
    ASSERT_EQ(wmc_replay_events(0, 0, 0), 0);
    EXPECT_EQ(wmc_get_provInfo_by_id("9223372036854775807", nullptr), nullptr);
    EXPECT_TRUE(hasLog("request id <9223372036854775807> out of range", LOG_ERR));
    EXPECT_TRUE(hasLog("request counter <9223372036854775807> out of range", LOG_ERR));
    EXPECT_NE(wmc_get_provInfo_by_id("9223372036854775806", nullptr), nullptr);
    EXPECT_EQ(wmc_get_last_reqId(), INT64_MAX - 1);
    // No id is left to hand out: a submission is refused, never wrapped.
    seed(1, 1, 8);
    ASSERT_EQ(wmc_event_open_append(1), 0);
    ASSERT_EQ(wmc_update_inventory(1), 0);
    EXPECT_EQ(submit(powerOff("14", vmName(1, 8)), nullptr), -1);
    EXPECT_TRUE(hasLog("register_provision_request: no request id left after 9223372036854775806"));
    EXPECT_EQ(wmc_get_last_reqId(), INT64_MAX - 1);
}

TEST_F(DurableTest, ADuplicateIdIsRefusedBeforeItsRecordsAreWritten) {
    // A counter set back below a held id (an old log's SWITCH_LOG).
    start();
    testutil::writeFile(
        work_ + "/vr.events",
        "\"PROVREQ_NEW\" \"1.0\" 5 \"3\" \"12\" \"t\" 1\n"
        "\"ACTION_NEW\" \"1.0\" 5 \"3\" 1 1 1 2 4 \"v1-\" 1 0 \"\" \"hv1\" \"\" \"\"\n"
        "\"SWITCH_LOG\" \"1.0\" 5 \"2\"\n");
    wmcFrameReset_();
    seed(1, 2, 3);
    start();
    ASSERT_EQ(wmc_update_inventory(1), 0);
    ASSERT_EQ(wmc_recover_events(0), 0) << wmctest::allLogs();
    const std::string before = dumpRequests();
    ASSERT_EQ(wmc_get_last_reqId(), 2);
    const std::string log = live();
    EXPECT_EQ(submit(powerOff("13", vmName(2, 3)), nullptr), -1);
    EXPECT_TRUE(hasLog("wmc_accept_a_prov_request: duplicate provision request 3", LOG_ERR));
    EXPECT_EQ(live(), log);
    EXPECT_EQ(dumpRequests(), before);
    wmcFrameReset_();
    start();
    ASSERT_EQ(wmc_recover_events(0), 0);
    EXPECT_EQ(dumpRequests(), before);
}

// ---- Compaction ------------------------------------------------------------------------------

TEST_F(DurableTest, AfterManyCleanedRequestsTheLogHoldsOnlyTheLiveOnes) {
    start();
    const int kMaxReqs = 5000;
    wmc_event_switch_setting(10, 60, kMaxReqs);
    time_t now = kT0;
    auto request = [](const std::string& id, bool finish) {
        provRequest* r = wmc_create_prov_request("tester", nullptr, "NQX", nullptr);
        EXPECT_EQ(wmc_log_provreq_new(id.c_str(), r), 0);
        wmc_free_prov_request(r);
        if (finish) {
            // A cleaned request's history in short: made, then cleaned.
            wmc_event_count_clean();
            EXPECT_EQ(wmc_log_provreq_clean(id.c_str()), 0);
            return;
        }
        const std::string machine = "v" + id;
        provAction* a = wmc_new_prov_action(PROV_REQ_POWEROFF, 4, "t1", 512, 2, 1, machine.c_str(),
                                            "hv1", 0, "hv0", nullptr);
        EXPECT_EQ(wmc_log_action_new(id.c_str(), 1, 1, 1, a), 0);
        wmc_free_prov_action(a);
        EXPECT_EQ(
            wmc_log_action_trigger(id.c_str(), 1, 1, 1, ("act-" + id).c_str(), machine.c_str()), 0);
    };
    // The periodic check's switch.
    auto check = [&]() {
        now += 61;
        pfClockSet(now, 0);
        if (!wmc_event_is_need_switch())
            return;
        ASSERT_EQ(wmc_event_close_file(1), 0);
        wmc_event_reset_count(wmc_event_switch() != 0);
        ASSERT_EQ(wmc_event_open_append(1), 0);
    };
    // Three requests stay running throughout: one from the start, one from
    // the middle, one from the end.
    // The records of a thousand requests go as one unit: each unit is
    // synced, and a sync per record would make this a test of the disk.
    const int kCleaned = 100000;
    std::set<std::string> running;
    int id = 0;
    wmc_event_batch_begin();
    for (int i = 0; i < kCleaned + 3; i++) {
        bool keep = i == 0 || i == kCleaned / 2 || i == kCleaned + 2;
        std::string s = std::to_string(++id);
        request(s, !keep);
        if (keep)
            running.insert(s);
        if (i % 1000 == 999) {
            EXPECT_EQ(wmc_event_batch_commit(1, "test"), 0);
            check();
            wmc_event_batch_begin();
        }
    }
    ASSERT_EQ(wmc_event_batch_commit(1, "test"), 0);
    wmc_set_last_reqId(id);
    ASSERT_EQ(wmc_event_close_file(1), 0);
    ASSERT_EQ(wmc_event_switch(), 0) << wmctest::allLogs();
    ASSERT_EQ(wmc_event_open_append(1), 0);
    EXPECT_GE(wmctest::countLog("wmc_event_switch: event log compacted"), 100000 / kMaxReqs);

    // The log holds the header, the three records of each live request and
    // the request counter (a unit of its own): nothing else.
    const std::string log = live();
    std::vector<std::string> lines;
    std::istringstream in(log.substr(80));
    for (std::string l; std::getline(in, l);)
        lines.push_back(l);
    ASSERT_EQ(lines.size(), 3u * running.size() + 2) << log.substr(0, 2000);
    EXPECT_EQ(lines[lines.size() - 2], "#unit 1");
    size_t need = 80;
    for (const std::string& l : lines)
        need += l.size() + 1;
    EXPECT_EQ(log.size(), need);
    EXPECT_LT(log.size(), 2000u);
    EXPECT_EQ(lines.back(),
              "\"SWITCH_LOG\" \"1.0\" " + std::to_string(now) + " \"" + std::to_string(id) + "\"");
    // And it replays to the same live requests and counter.
    wmcFrameReset_();
    start();
    ASSERT_EQ(wmc_recover_events(0), 0) << wmctest::allLogs();
    std::set<std::string> back;
    for (const auto& h : heldRequests())
        back.insert(std::to_string(h.first));
    EXPECT_EQ(back, running);
    EXPECT_EQ(wmc_get_last_reqId(), id);
    // The history copy holds the log as it was at the switch, stamped.
    EXPECT_EQ(testutil::readFile(work_ + "/vr.events.0").substr(0, 11), "#" + std::to_string(now));
    EXPECT_FALSE(testutil::exists(work_ + "/vr.events.temp"));
}

// ---- kill -9 --------------------------------------------------------------------------------

TEST_F(DurableTest, KillsAtRandomMomentsLoseNothingAcknowledged) {
    // Each round a child recovers the log, reports what it holds, and
    // submits requests with large records (a source hypervisor and a
    // checkpoint file of 1000 quotes each, written doubled: every request
    // record is over 4 kB), reporting each acknowledged one; it is killed
    // with SIGKILL at a random moment, now and then while it still
    // recovers.  Every request acknowledged in any round must be held by
    // every later recovery, with its machine.
    const int kRounds = 50;
    const int kVms = 400;
    const size_t kIdLength = 40;
    const std::string acks = dir_.path() + "/acks";
    std::mt19937 rng(testutil::testSeed());
    std::map<long long, std::string> acked;
    int nextVm = 1;
    int checkedRounds = 0;
    // This round's report: what its recovery held (when it got that far),
    // then its acknowledgements.
    auto readReport = [&](std::map<long long, std::string>* held) {
        bool recovered = false;
        std::map<long long, std::string> fresh;
        for (const std::string& l : readLines(acks)) {
            std::istringstream in(l);
            std::string kind, machine;
            long long id = 0;
            in >> kind >> id >> machine;
            if (kind == "ack" && !machine.empty())
                fresh[id] = machine;
            else if (kind == "held" && !machine.empty())
                (*held)[id] = machine;
            else if (kind == "recovered")
                recovered = true;
        }
        unlink(acks.c_str());
        return std::make_pair(recovered, fresh);
    };
    auto runChild = [&](bool workload, int firstVm, int readyFd) {
        pid_t pid = fork();
        if (pid != 0)
            return pid;
        if (restart(1, kVms, kIdLength) != 0)
            _exit(5);
        std::string text;
        for (const auto& h : heldRequests())
            text += "held " + std::to_string(h.first) + " " + h.second + "\n";
        text += "recovered\n";
        int fd = open(acks.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
        if (fd < 0 || write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) ||
            (readyFd >= 0 && write(readyFd, "r", 1) != 1))
            _exit(6);
        for (int i = firstVm; workload && i <= kVms; i++) {
            std::string id;
            provRequest* r = powerOff(std::to_string(100000 + i), vmName(i, kIdLength));
            auto* st = static_cast<provStep*>(
                listGetFrontEntry(static_cast<provSubRequest*>(slistFirst(r->subreqs))->steps));
            auto* a = static_cast<provAction*>(st->actions->first->datum);
            free(a->sourcehv);
            free(a->chkpntfilename);
            a->sourcehv = strdup(std::string(1000, '"').c_str());
            a->chkpntfilename = strdup(std::string(1000, '"').c_str());
            if (submit(r, &id) != 0)
                continue;
            std::string line = "ack " + id + " " + vmName(i, kIdLength) + "\n";
            if (write(fd, line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                _exit(6);
        }
        close(fd);
        _exit(0);
    };
    for (int round = 0; round < kRounds && nextVm < kVms; round++) {
        int ready[2];
        ASSERT_EQ(pipe(ready), 0);
        pid_t pid = runChild(true, nextVm, ready[1]);
        ASSERT_GT(pid, 0);
        close(ready[1]);
        if (round % 5 == 4) {
            // Killed at a random moment of its start and recovery.
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<int>(0, 20000)(rng)));
        } else {
            // Killed while it submits: wait (with a deadline) until it is
            // ready, then a random moment later.
            pollfd p{ready[0], POLLIN, 0};
            ASSERT_EQ(poll(&p, 1, 120000), 1) << "round " << round;
            std::this_thread::sleep_for(
                std::chrono::microseconds(std::uniform_int_distribution<int>(0, 100000)(rng)));
        }
        kill(pid, SIGKILL);
        reap(pid);
        close(ready[0]);
        std::map<long long, std::string> held;
        auto report = readReport(&held);
        if (report.first) {
            checkedRounds++;
            for (const auto& a : acked) {
                auto h = held.find(a.first);
                ASSERT_TRUE(h != held.end() && h->second == a.second)
                    << "round " << round << ": acknowledged request " << a.first << " lost";
            }
        }
        for (const auto& a : report.second) {
            ASSERT_TRUE(acked.emplace(a.first, a.second).second) << "id " << a.first << " twice";
            nextVm = std::max(nextVm, atoi(a.second.c_str() + 1) + 1);
        }
    }
    // A last recovery, not killed, holds every acknowledged request.
    pid_t pid = runChild(false, kVms + 1, -1);
    ASSERT_EQ(reap(pid), 0);
    std::map<long long, std::string> held;
    auto report = readReport(&held);
    ASSERT_TRUE(report.first);
    // How many rounds a kill lands in depends on the machine's speed; the
    // final recovery above is what proves that nothing acknowledged is lost.
    EXPECT_GT(acked.size(), 0u);
    EXPECT_GT(checkedRounds, 0);
    for (const auto& a : acked) {
        auto h = held.find(a.first);
        ASSERT_NE(h, held.end()) << "request " << a.first << " lost";
        EXPECT_EQ(h->second, a.second) << a.first;
    }
}

}  // namespace
