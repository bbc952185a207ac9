// The event record line: golden lines of every type in both directions,
// quoting, white space, comment lines, old and new lines, forged newlines,
// wide identifiers and refused lines.
#include "wmc/eventrec.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "wmc/testsupport/wmcfixture.h"

using wmctest::hasLog;

namespace {

class EventRecTest : public wmctest::ModuleTest {
  protected:
    void SetUp() override {
        ModuleTest::SetUp();
        _gparams.log_handler = wmctest::sink;
        _gparams.debug = 1;
    }
    void TearDown() override {
        wmcEventRecReset_();
        ModuleTest::TearDown();
    }
    std::string write(const eventRec& rec) {
        std::string path = dir_.file("out");
        FILE* f = fopen(path.c_str(), "w");
        EXPECT_EQ(_wmc_puteventrec(f, &rec), 0);
        fclose(f);
        return testutil::readFile(path);
    }
    // The records of a file's text, one per call; null at the end.
    void open(const std::string& text) {
        testutil::writeFile(dir_.file("in"), text);
        if (in_ != nullptr)
            fclose(in_);
        in_ = fopen(dir_.file("in").c_str(), "r");
        line_ = 0;
    }
    eventRec* next() { return _wmc_get_event_record_ex(in_, &line_); }
    ~EventRecTest() override {
        if (in_ != nullptr)
            fclose(in_);
    }
    static eventRec rec(int type, int64_t time = 1700000000) {
        eventRec r{};
        strcpy(r.version, "1.0");
        r.type = type;
        r.time = time;
        return r;
    }
    FILE* in_ = nullptr;
    int line_ = 0;
};

TEST_F(EventRecTest, GoldenLinesBothWays) {
    struct Case {
        eventRec rec;
        const char* line;
    };
    eventRec newReq = rec(EVENT_PROVREQ_NEW);
    strcpy(newReq.body.provNew.reqID, "12");
    strcpy(newReq.body.provNew.workinfo, "345");
    strcpy(newReq.body.provNew.who, "say \"hi\"");
    newReq.body.provNew.nSubRequests = 2;
    eventRec fini = rec(EVENT_PROVREQ_FINI);
    strcpy(fini.body.provFini.reqID, "12");
    fini.body.provFini.failed = 1;
    strcpy(fini.body.provFini.errMessage, "bad");
    eventRec act = rec(EVENT_ACTION_NEW);
    auto& a = act.body.newAction;
    strcpy(a.reqID, "12");
    a.subreqID = 1;
    a.stepID = 2;
    a.actionID = 3;
    a.opcode = 14;
    a.mtype = 4;
    strcpy(a.machid, "vm1");
    a.vcpus = 2;
    a.memory = -1;
    strcpy(a.templ, "t1");
    strcpy(a.host, "hv1");
    strcpy(a.chkpntfilename, "/ck/1");
    eventRec trig = rec(EVENT_ACTION_TRIGGER, 5000000000LL);
    strcpy(trig.body.trigAction.reqID, "12");
    trig.body.trigAction.subreqID = 1;
    trig.body.trigAction.stepID = 1;
    trig.body.trigAction.actionID = 1;
    strcpy(trig.body.trigAction.prvActionId, "act-1");
    strcpy(trig.body.trigAction.machineId, "vm1");
    eventRec retry = rec(EVENT_ACTION_RETRY);
    strcpy(retry.body.retryAction.reqID, "12");
    retry.body.retryAction.subreqID = 1;
    retry.body.retryAction.stepID = 2;
    retry.body.retryAction.actionID = 3;
    eventRec host = rec(EVENT_HOSTCTRL);
    strcpy(host.body.hostControl.hostName, "h1");
    host.body.hostControl.opCode = 2;
    eventRec sw = rec(EVENT_SWITCH_LOG);
    strcpy(sw.body.switchL.nextReqId, "99");
    eventRec ins = rec(EVENT_SET_INSERT);
    strcpy(ins.body.insertStep.reqID, "7");
    ins.body.insertStep.subreqID = 1;
    ins.body.insertStep.stepID = 2;
    eventRec mach = rec(EVENT_MACHINE);
    auto& m = mach.body.machine;
    strcpy(m.machid, "pm1");
    strcpy(m.hostname, "pmh");
    m.mtype = 2;
    m.mstate = 1;
    m.pmKind = 3;
    m.createTime = 6000000000LL;
    m.ncpus = 8;
    m.maxmem = 4096;
    Case cases[] = {
        {newReq, "\"PROVREQ_NEW\" \"1.0\" 1700000000 \"12\" \"345\" \"say \"\"hi\"\"\" 2\n"},
        {fini, "\"PROVREQ_FINI\" \"1.0\" 1700000000 \"12\" 1 \"bad\"\n"},
        {act,
         "\"ACTION_NEW\" \"1.0\" 1700000000 \"12\" 1 2 3 14 4 \"vm1\" 2 -1 \"t1\" \"hv1\" \"\" "
         "\"/ck/1\"\n"},
        {trig, "\"ACTION_TRIGGER\" \"1.0\" 5000000000 \"12\" 1 1 1 \"act-1\" \"vm1\"\n"},
        {retry, "\"ACTION_RETRY\" \"1.0\" 1700000000 \"12\" 1 2 3\n"},
        {host, "\"HOSTCTRL\" \"1.0\" 1700000000 \"h1\" 2\n"},
        {sw, "\"SWITCH_LOG\" \"1.0\" 1700000000 \"99\"\n"},
        {ins, "\"SET_INSERT\" \"1.0\" 1700000000 \"7\" 1 2\n"},
        {mach,
         "\"MACHINE\" \"1.0\" 1700000000 \"pm1\" \"\" 2 1 \"pmh\" \"\" \"\" \"\" \"\" \"\" "
         "\"\" \"\" \"\" 3 6000000000 0 0 8 0 4096\n"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(write(c.rec), c.line);
        open(c.line);
        eventRec* back = next();
        ASSERT_NE(back, nullptr) << c.line << wmctest::allLogs();
        EXPECT_EQ(back->type, c.rec.type);
        EXPECT_EQ(back->time, c.rec.time);
        EXPECT_EQ(memcmp(&back->body, &c.rec.body, sizeof back->body), 0) << c.line;
        EXPECT_EQ(next(), nullptr);
    }
}

TEST_F(EventRecTest, TemplatesWithMembersAndCorruptCounts) {
    eventRec t = rec(EVENT_TEMPLATE);
    strcpy(t.body.tmpl.templateId, "tid");
    strcpy(t.body.tmpl.templateName, "qt");
    t.body.tmpl.ttype = 2;
    t.body.tmpl.nMembers = 2;
    char members[2][EV_NAME + 1] = {"h1", "h2"};
    t.body.tmpl.members = members;
    std::string line = write(t);
    EXPECT_EQ(line, "\"TEMPLATE\" \"1.0\" 1700000000 \"tid\" \"qt\" 0 2 \"\" 2 \"h1\" \"h2\"\n");
    open(line + "\"TEMPLATE\" \"1.0\" 1 \"tid\" \"qt\" 0 2 \"\" 2000000000 \"h1\"\n" +
         "\"TEMPLATE\" \"1.0\" 1 \"tid\" \"qt\" 0 2 \"\" -1\n");
    eventRec* back = next();
    ASSERT_NE(back, nullptr);
    ASSERT_EQ(back->body.tmpl.nMembers, 2);
    EXPECT_STREQ(back->body.tmpl.members[1], "h2");
    EXPECT_EQ(next(), nullptr);  // a count the line cannot hold: refused, nothing allocated
    EXPECT_EQ(next(), nullptr);
    EXPECT_TRUE(hasLog("_wmc_readTemplateQueried: line <2> not valid"));
}

TEST_F(EventRecTest, WhiteSpaceCommentsAndTheLastLine) {
    open("#80" + std::string(76, ' ') + "\n" +
         "\"PROVREQ_CLEAN\"\t\"1.0\" 5 \"3\"  \r\n"
         "\n"
         "\"PROVREQ_DEL\" \"1.0\" 6 \"4\" 9");
    eventRec* r = next();
    ASSERT_NE(r, nullptr) << wmctest::allLogs();
    EXPECT_EQ(r->type, EVENT_PROVREQ_CLEAN);
    EXPECT_STREQ(r->body.provClean.reqID, "3");
    EXPECT_EQ(line_, 1);
    EXPECT_EQ(next(), nullptr);  // the empty line is a bad line
    EXPECT_TRUE(hasLog("etype at line <2>"));
    // A last line without a line feed is a write cut short: whole as it
    // may look, it is never a record.
    EXPECT_EQ(next(), nullptr);
    EXPECT_TRUE(hasLog("_wmc_get_event_record_ex: at the end of file"));
    EXPECT_EQ(line_, 2);

    open("#80" + std::string(76, ' ') + "\n");
    EXPECT_EQ(next(), nullptr);
    EXPECT_TRUE(hasLog("_wmc_get_event_record_ex: at the end of file"));
}

TEST_F(EventRecTest, OldActionLinesWithoutTheCheckpointStillRead) {
    open(
        "\"ACTION_NEW\" \"1.0\" 1 \"12\" 1 1 1 0 4 \"vm1\" 1 0 \"\" \"hv1\" \"\"\n"
        "\"ACTION_NEW\" \"10.1\" 1 \"12\" 1 1 1 14 4 \"vm1\" 1 0 \"\" \"hv1\" \"\" \"/c\"\n"
        "\"ACTION_NEW\" \"1.0\" 1 \"12\" 1 1 1 14 4 \"vm1\" 1 0 \"\" \"hv1\" \"\" \"/d\"\n");
    eventRec* r = next();
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->body.newAction.host, "hv1");
    EXPECT_STREQ(r->body.newAction.chkpntfilename, "");
    r = next();
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->body.newAction.chkpntfilename, "/c");
    r = next();  // whatever the version, a line that holds it gives it
    ASSERT_NE(r, nullptr);
    EXPECT_STREQ(r->body.newAction.chkpntfilename, "/d");
}

TEST_F(EventRecTest, ForgedNewlineStaysOneRecord) {
    eventRec fini = rec(EVENT_PROVREQ_FINI);
    strcpy(fini.body.provFini.reqID, "12");
    fini.body.provFini.failed = 1;
    strcpy(fini.body.provFini.errMessage, "x\"\n\"PROVREQ_CLEAN\" \"1.0\" 1 \"12\"\r");
    std::string line = write(fini);
    EXPECT_EQ(std::count(line.begin(), line.end(), '\n'), 1);
    open(line);
    eventRec* r = next();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->type, EVENT_PROVREQ_FINI);
    EXPECT_STREQ(r->body.provFini.errMessage, "x\" \"PROVREQ_CLEAN\" \"1.0\" 1 \"12\" ");
    EXPECT_EQ(next(), nullptr);
}

TEST_F(EventRecTest, AVersionWithQuotesReadsBackAsItself) {
    eventRec clean = rec(EVENT_PROVREQ_CLEAN);
    strcpy(clean.version, "1\"0 \"x");
    strcpy(clean.body.provClean.reqID, "12");
    std::string line = write(clean);
    EXPECT_EQ(line, "\"PROVREQ_CLEAN\" \"1\"\"0 \"\"x\" 1700000000 \"12\"\n");
    open(line);
    eventRec* r = next();
    ASSERT_NE(r, nullptr) << wmctest::allLogs();
    EXPECT_STREQ(r->version, "1\"0 \"x");
    EXPECT_STREQ(r->body.provClean.reqID, "12");
}

TEST_F(EventRecTest, ATemplateOfManyMembersReadsWhole) {
    // Each value costs its own length to read, never the rest of the line.
    const int n = 20000;
    std::string line = "\"TEMPLATE\" \"1.0\" 1 \"tid\" \"qt\" 0 2 \"\" " + std::to_string(n);
    for (int i = 0; i < n; i++)
        line += " \"h" + std::to_string(i) + "\"";
    open(line + "\n");
    eventRec* r = next();
    ASSERT_NE(r, nullptr) << wmctest::allLogs();
    ASSERT_EQ(r->body.tmpl.nMembers, n);
    EXPECT_STREQ(r->body.tmpl.members[n - 1], ("h" + std::to_string(n - 1)).c_str());
}

TEST_F(EventRecTest, LongIdentifiersSurviveAndOverlongValuesAreRefused) {
    std::string longId(300, 'm');
    eventRec trig = rec(EVENT_ACTION_TRIGGER);
    strcpy(trig.body.trigAction.reqID, "1");
    strcpy(trig.body.trigAction.prvActionId, "a");
    strcpy(trig.body.trigAction.machineId, longId.c_str());
    std::string line = write(trig);
    open(line + "\"PROVREQ_CLEAN\" \"1.0\" 1 \"" + std::string(64, '9') + "\"\n" + "\"" +
         std::string(20, 'T') + "\" \"1.0\" 1\n" + "\"PROVREQ_CLEAN\" \"" + std::string(12, 'v') +
         "\" 1 \"1\"\n" + "\"machine\" \"1.0\" 1\n" + "\"HOSTCTRL\" \"1.0\" 1 \"h\" 3\n");
    eventRec* r = next();
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(std::string(r->body.trigAction.machineId), longId);
    for (int i = 0; i < 5; i++)
        EXPECT_EQ(next(), nullptr) << i;
    EXPECT_TRUE(hasLog("version at line <4>"));
    EXPECT_TRUE(hasLog("Invalid line <5>"));
    EXPECT_TRUE(hasLog("_wmc_readHostControl: at line 6: opCode <3> not valid"));
    EXPECT_EQ(wmc_event_type_by_name("MACHINE"), EVENT_MACHINE);
    EXPECT_EQ(wmc_event_type_by_name("TEMPLATE"), EVENT_TEMPLATE);
    EXPECT_EQ(wmc_event_type_by_name("machine"), -1);
    eventRec bad = rec(EVENT_ACTION_RETRY + 1);
    FILE* f = fopen(dir_.file("x").c_str(), "w");
    EXPECT_EQ(_wmc_puteventrec(f, &bad), -1);
    fclose(f);
    EXPECT_TRUE(hasLog("_wmc_puteventrec: Unknown event type <15>"));
}

}  // namespace
