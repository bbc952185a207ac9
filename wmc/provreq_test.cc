// The request model: names, list orders, copies, the job-array look-up,
// workinfo detaching and the pre-install table.
#include <algorithm>
#include <string>
#include <vector>

#include "wmc/testsupport/wmcinv.h"
#include "wmc/wmcutil.h"

using wmctest::hasLog;

namespace {

class RequestTest : public wmctest::InventoryFixture {};

TEST_F(RequestTest, NamesAndMappings) {
    EXPECT_STREQ(wmc_opcode_name(PROV_REQ_DELETE_CHECKPOINT), "PROV_REQ_DELETE_CHECKPOINT");
    EXPECT_STREQ(wmc_state_name(PROV_REQ_FAILED), "PROV_REQ_FAILED");
    EXPECT_STREQ(wmc_state_name(7), "unknown");
    int prstates[4] = {0, 0, 1, 2};
    for (int s = 0; s < 4; s++)
        EXPECT_EQ(wmc_prstate_of(s), prstates[s]);
    EXPECT_EQ(wmc_machine_type_bits(1), 1);
    EXPECT_EQ(wmc_machine_type_bits(3), 4);
    EXPECT_EQ(wmc_machine_type_bits(5), 0);
}

TEST_F(RequestTest, ListOrdersAndCopies) {
    provStep* step = wmc_create_prov_step();
    provAction* a1 = wmc_new_poweroff_action("vm1", "hv1");
    provAction* a2 = wmc_new_savevm_action("vm2", nullptr);
    ASSERT_EQ(wmc_add_action_to_step(step, a1), 0);
    ASSERT_EQ(wmc_add_action_to_step(step, a2), 0);
    EXPECT_EQ(slistFirst(step->actions), a2);  // new actions first
    EXPECT_STREQ(a2->host, "");                // a null string argument becomes ""

    provSubRequest* sub = wmc_create_prov_subrequest();
    EXPECT_STREQ(sub->steps->name, "provision request steps");
    provStep* later = wmc_create_prov_step();
    provStep* first = wmc_create_prov_step();
    wmc_add_step_to_subrequest(sub, step, 1);
    wmc_add_step_to_subrequest(sub, later, 1);
    wmc_add_step_to_subrequest(sub, first, 0);
    EXPECT_EQ(listGetFrontEntry(sub->steps), first);
    EXPECT_EQ(listGetBackEntry(sub->steps), later);

    provAction* ck = wmc_new_restartvm_action("vm3", "hv1", "/ck/file");
    provAction* copy = nullptr;
    ASSERT_EQ(wmc_copy_prov_action(ck, &copy), 0);
    EXPECT_EQ(copy->opcode, PROV_REQ_RESTARTVM);
    EXPECT_STREQ(copy->machid, "vm3");
    EXPECT_STREQ(copy->chkpntfilename, "");  // the copy leaves the checkpoint out
    EXPECT_EQ(wmc_copy_prov_action(nullptr, &copy), -1);
    wmc_free_prov_action(ck);
    wmc_free_prov_action(copy);

    provRequest* req = wmc_create_prov_request("who", nullptr, "12", nullptr);
    ASSERT_NE(req, nullptr);
    EXPECT_EQ(req->hint, nullptr);
    EXPECT_EQ(wmc_create_prov_request(nullptr, "h", "w", nullptr), nullptr);
    EXPECT_EQ(wmc_get_request_opcode(req), -1);
    wmc_add_subrequest_to_request(req, wmc_create_prov_subrequest());  // no steps
    wmc_add_subrequest_to_request(req, sub);
    provAction* last = wmc_new_prov_action_basic(PROV_REQ_NEWVM, 4, "t1", 0, 1, 1, "", "hv1", 2);
    wmc_add_action_to_step(later, last);
    // The first sub-request with steps, its last step, its first action.
    EXPECT_EQ(wmc_get_request_opcode(req), PROV_REQ_NEWVM);
    wmc_free_prov_request(req);
}

TEST_F(RequestTest, JobArrayElementsAreFoundFromTheArraysJobId) {
    ASSERT_EQ(wmc_attach_reqId_to_workinfo("11", "2097157"), 0);  // element 2 of job 5
    ASSERT_EQ(wmc_attach_reqId_to_workinfo("12", "3145733"), 0);  // element 3 of job 5
    ASSERT_EQ(wmc_attach_reqId_to_workinfo("13", "3145733"), 0);
    ASSERT_EQ(wmc_attach_reqId_to_workinfo("14", "6"), 0);
    struct Case {
        const char* workinfo;
        int lists;
        int count;
    } cases[] = {{"5", 2, 3}, {"2097157", 1, 1}, {"4194309", 0, 0}, {"6", 1, 1}, {"7", 0, 0}};
    for (const auto& c : cases) {
        int count = -1;
        sList* lists = wmc_get_prov_reqIds_of_job(c.workinfo, &count);
        EXPECT_EQ(lists == nullptr ? 0 : lists->count, c.lists) << c.workinfo;
        EXPECT_EQ(count, c.count) << c.workinfo;
        wmc_list_free(lists);
    }
    EXPECT_TRUE(
        hasLog("wmc_get_prov_reqId_by_workinfo: provision request not found for "
               "workinfo <5>"));
}

TEST_F(RequestTest, AttachAndDetachWorkinfo) {
    EXPECT_EQ(wmc_attach_reqId_to_workinfo("1", "NQX"), 0);
    EXPECT_EQ(wmcPm.workinfoIndex->count, 0);
    EXPECT_EQ(wmc_attach_reqId_to_workinfo("", "9"), -1);

    ASSERT_EQ(wmc_attach_reqId_to_workinfo("1", "9"), 0);
    ASSERT_EQ(wmc_attach_reqId_to_workinfo("2", "9"), 0);
    EXPECT_EQ(wmc_detach_reqId_from_workinfo("1", "9"), 0);
    sList* ids = wmc_get_prov_reqId_by_workinfo("9", nullptr);
    ASSERT_NE(ids, nullptr);
    ASSERT_EQ(ids->count, 1);
    EXPECT_STREQ(static_cast<char*>(slistFirst(ids)), "2");
    // Another request's id is never detached: the one-id list stays.
    EXPECT_EQ(wmc_detach_reqId_from_workinfo("3", "9"), 0);
    EXPECT_NE(wmc_get_prov_reqId_by_workinfo("9", nullptr), nullptr);
    EXPECT_EQ(wmc_detach_reqId_from_workinfo("2", "9"), 0);
    EXPECT_EQ(wmc_get_prov_reqId_by_workinfo("9", nullptr), nullptr);
}

int busyAnswer = 1;
std::vector<std::string> askedAbout;
int isBusy(const char* workinfo) {
    askedAbout.emplace_back(workinfo != nullptr ? workinfo : "(null)");
    return busyAnswer;
}

TEST_F(RequestTest, PreInstallTable) {
    askedAbout.clear();
    ASSERT_EQ(wmc_add_machine_in_preinstall_tab("newvm", "20"), 0);
    ASSERT_EQ(wmc_add_machine_in_preinstall_tab("newvm", "21"), 0);
    EXPECT_TRUE(
        hasLog("wmc_add_machine_in_preinstall_tab: workinfo <20> already assigned, "
               "possibly machineName <newvm> is not unique"));
    // Without the host's callback the machine counts as busy.
    EXPECT_EQ(wmc_is_machine_in_preinstall_tab("newvm"), 1);
    _gparams.is_machine_busy = isBusy;
    busyAnswer = 1;
    EXPECT_EQ(wmc_is_machine_in_preinstall_tab("newvm"), 1);
    ASSERT_EQ(askedAbout.size(), 1u);
    EXPECT_EQ(askedAbout[0], "21");
    busyAnswer = 0;
    EXPECT_EQ(wmc_is_machine_in_preinstall_tab("newvm"), 0);
    EXPECT_EQ(wmc_is_machine_in_preinstall_tab("newvm"), 0);  // the entry went
    EXPECT_EQ(askedAbout.size(), 2u);
    EXPECT_EQ(wmc_is_machine_in_preinstall_tab(""), 0);
    _gparams.is_machine_busy = nullptr;
}

TEST_F(RequestTest, TrackingRecordsAndActionIds) {
    provInfo* p = create_provInfo("77");
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->state, PROV_REQ_NEW);
    EXPECT_EQ(create_provInfo(""), nullptr);
    subProvInfo* s = create_subProvInfo(2);
    stepInfo* st = create_stepInfo(3);
    auto* a = static_cast<actionInfo*>(calloc(1, sizeof(actionInfo)));
    a->index = 4;
    a->machid = strdup("vm1");
    slistPush(st->actions, a);
    listInsertEntryAtBack(s->steps, st);
    slistPush(p->subProvs, s);
    EXPECT_STREQ(s->steps->name, "2");
    EXPECT_STREQ(wmc_action_id(p, s, st, a), "77.2.3.4");
    EXPECT_EQ(wmc_action_id(p, nullptr, st, a), nullptr);

    listInsertEntryAtBack(wmcPm.requests, p);
    h_addEnt_(wmcPm.requestIndex, "77", nullptr)->value = p;
    EXPECT_EQ(wmc_get_provInfo_by_id("77", nullptr), p);
    EXPECT_EQ(wmc_provInfo_exists("77"), 1);
    EXPECT_EQ(wmc_provInfo_exists("78"), 0);
    EXPECT_EQ(wmc_get_provInfo_by_id("78", nullptr), nullptr);
    EXPECT_TRUE(hasLog("wmc_get_provInfo_by_id: provision request 78 not found", LOG_DEBUG2));
    wmc_dump_provInfo(p);
    EXPECT_TRUE(hasLog("wmc_dump_provInfo: <77 2 3 4> action state <PROV_REQ_NEW>"));
    wmc_set_last_reqId(41);
    EXPECT_EQ(wmc_get_last_reqId(), 41);
    // The manager's shut-down frees the record and everything it owns.
}

TEST_F(RequestTest, ResultsCopyAndFree) {
    provResult src{};
    src.reqId = strdup("5");
    src.prstate = 1;
    src.workinfo = strdup("33");
    src.errMessage = strdup("");
    src.hostEntries = slistCreate();
    slistPush(src.hostEntries, strdup("1#vm1"));
    slistPush(src.hostEntries, strdup("2#vm2"));
    src.nHosts = 1;
    src.hosts = static_cast<char**>(calloc(1, sizeof(char*)));
    src.hosts[0] = strdup("vm1");
    provResult dst{};
    ASSERT_EQ(wmc_copy_provresult(&dst, &src), 0);
    EXPECT_STREQ(dst.reqId, "5");
    EXPECT_EQ(dst.errMessage, nullptr);  // an empty message is not copied
    EXPECT_EQ(dst.nHosts, 0);
    ASSERT_EQ(dst.hostEntries->count, 2);
    EXPECT_STREQ(static_cast<char*>(slistFirst(dst.hostEntries)), "1#vm1");
    wmc_dump_provresult(&dst, LOG_DEBUG, nullptr);
    EXPECT_TRUE(hasLog("wmc_dump_provresult:       Host (2#vm2)"));
    wmc_free_provresult(&src);
    wmc_free_provresult(&dst);
    EXPECT_EQ(wmc_copy_provresult(nullptr, &src), -1);
}

}  // namespace

namespace {

TEST_F(RequestTest, PostActionDataDump) {
    struct Case {
        int opcode;
        int status;
        const char* host;
        const char* workinfo;
        const char* word;
    } cases[] = {
        {1, 1, "h1", "101", "done"},
        {2, 2, "h2", "102", "failed"},
        {3, 0, "h3", nullptr, "failed"},
    };
    for (const Case& c : cases) {
        postActionData d = {const_cast<char*>(c.host), c.opcode, c.status,
                            const_cast<char*>(c.workinfo)};
        wmc_dump_postaction_data(&d);
        const std::string want = std::string("wmc_dump_postaction_data: ") +
                                 wmc_opcode_name(c.opcode) + " Host <" + c.host + "> " + c.word +
                                 ", workinfo <" + (c.workinfo ? c.workinfo : "null") + ">";
        EXPECT_TRUE(hasLog(want, LOG_DEBUG)) << want;
    }
    wmc_dump_postaction_data(nullptr);
}

}  // namespace
