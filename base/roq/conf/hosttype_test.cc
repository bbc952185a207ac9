// Host types and models: limits, duplicate and DEFAULT rules, lookups, and
// the mapping of architecture texts to models.
#include "base/roq/conf/hosttype.h"

#include <gtest/gtest.h>

#include <string>

#include "base/roq/conf/confsection.h"
#include "base/roq/conf/restable.h"
#include "tests/support/logcapture.h"

using testutil::LogCapture;

namespace {

struct HostTypes : ::testing::Test {
    void SetUp() override {
        addPredefinedHostTypes();
        addPredefinedHostModels();
        confCheckResult = 0;
    }
    void TearDown() override {
        resetResTable_();
        resetHostTypes_();
    }
    LogCapture log;
};

TEST_F(HostTypes, PredefinedRows) {
    EXPECT_EQ(allInfo.nTypes, 2);
    EXPECT_EQ(findHostTypeNo("UNKNOWN_AUTO_DETECT"), 0);
    EXPECT_EQ(findHostTypeNo("DEFAULT"), 1);
    EXPECT_EQ(findShortInfoHostTypeNo("DEFAULT"), 1);
    EXPECT_EQ(allInfo.nModels, 2);
    EXPECT_STREQ(allInfo.hostArchs[0], "UNKNOWN_AUTO_DETECT");
    EXPECT_STREQ(allInfo.hostArchs[1], "DEFAULT");
    EXPECT_FLOAT_EQ(allInfo.cpuFactor[1], 1.0f);
    EXPECT_EQ(shortInfo.nModels, 2);
}

// Hosts per model: a move never takes a count below 0, and a model out of
// the table's range is neither counted nor uncounted.
TEST_F(HostTypes, ModelCountsFollowTheHosts) {
    struct Step {
        int from;  // -2: a new host, counted only
        int to;
        int want0, want1;
    };
    const Step steps[] = {
        {-2, 1, 0, 1},              // a new host of model 1
        {-2, NQ_MAX_MODELS, 0, 1},  // out of range: nothing counted
        {1, 0, 1, 0},               // moved from 1 to 0
        {1, 0, 2, 0},               // from a model already at 0: stays at 0
        {-1, 1, 2, 1},              // from no model
        {0, NQ_MAX_MODELS, 1, 1},   // to no model: only the old one drops
    };
    for (const Step& st : steps) {
        SCOPED_TRACE(::testing::Message() << st.from << "->" << st.to);
        if (st.from == -2)
            countModelRef(st.to);
        else
            moveModelRef(st.from, st.to);
        EXPECT_EQ(allInfo.modelRefs[0], st.want0);
        EXPECT_EQ(allInfo.modelRefs[1], st.want1);
    }
}

TEST_F(HostTypes, The129thTypeIsRefused) {
    for (int i = 0; i < 126; i++)
        ASSERT_TRUE(addHostType(("T" + std::to_string(i)).c_str(), "zeb.shared", 10 + i));
    EXPECT_EQ(allInfo.nTypes, 128);
    EXPECT_EQ(shortInfo.nTypes, 128);
    EXPECT_FALSE(addHostType("T126", "zeb.shared", 200));
    EXPECT_TRUE(
        log.has("addHostType(): zeb.shared around line 200: Too many host types defined "
                "in section HostType. You can only define up to 128 host types; host "
                "type T126 ignored"));
    EXPECT_EQ(allInfo.nTypes, 128);
    EXPECT_EQ(findHostTypeNo("T125"), 127);
    EXPECT_EQ(findShortInfoHostTypeNo("T125"), 127);
    EXPECT_EQ(shortInfo.hostTypes[127], allInfo.hostTypes[127]);
}

TEST_F(HostTypes, The1025thFileModelIsRefused) {
    for (int i = 0; i < 1024; i++)
        ASSERT_TRUE(addHostModel(("M" + std::to_string(i)).c_str(), nullptr, 1.0f, "f", i));
    EXPECT_EQ(allInfo.nModels, 1026);
    EXPECT_FALSE(addHostModel("M1024", nullptr, 1.0f, "zeb.shared", 7));
    EXPECT_TRUE(
        log.has("addHostModel(): zeb.shared around line 7: Too many host models defined "
                "in section HostModel. You can only define up to 1024 host models; host "
                "model M1024 ignored"));
    EXPECT_EQ(findHostModelNo("M1023"), 1025);
}

TEST_F(HostTypes, DefaultTypeMayBeNamedOnce) {
    EXPECT_TRUE(addHostType("DEFAULT", "f", 3));
    EXPECT_EQ(allInfo.nTypes, 3);
    EXPECT_EQ(findHostTypeNo("DEFAULT"), 1);  // the predefined row still answers
    EXPECT_FALSE(addHostType("DEFAULT", "f", 4));
    EXPECT_TRUE(log.has("f around line 4: host type DEFAULT multiply defined"));
    EXPECT_TRUE(addHostType("NTX64", "f", 5));
    EXPECT_FALSE(addHostType("NTX64", "f", 6));
    EXPECT_TRUE(log.has("f around line 6: host type NTX64 multiply defined"));
    EXPECT_EQ(allInfo.nTypes, 4);
    EXPECT_EQ(confCheckResult, 0);  // the reader counts these as errors itself
}

TEST_F(HostTypes, TooLongNamesAreSkipped) {
    std::string name39(39, 'a'), name40(40, 'b'), arch128(128, 'c');
    EXPECT_TRUE(addHostType(name39.c_str(), "f", 1));
    EXPECT_TRUE(addHostType(name40.c_str(), "f", 2));
    EXPECT_TRUE(log.has("addHostType(): f around line 2: Name " + name40 +
                        " is too long (maximum is 39 chars); ignoring host type"));
    EXPECT_EQ(allInfo.nTypes, 3);
    EXPECT_EQ(confCheckResult, -2);

    confCheckResult = 0;
    EXPECT_TRUE(addHostModel(name40.c_str(), nullptr, 1.0f, "f", 3));
    EXPECT_TRUE(log.has("Name " + name40 +
                        " is too long (maximum is 39 chars); ignoring host "
                        "model"));
    EXPECT_TRUE(addHostModel("m", arch128.c_str(), 1.0f, "f", 4));
    EXPECT_TRUE(log.has("f around line 4: Host architecture " + arch128 +
                        " is too long (maximum is 127 chars); ignoring host model m"));
    EXPECT_TRUE(addHostModel("m", std::string(127, 'c').c_str(), 1.0f, "f", 5));
    EXPECT_EQ(allInfo.nModels, 3);
    EXPECT_EQ(confCheckResult, -2);
}

TEST_F(HostTypes, DefaultModelLineChangesRowOne) {
    EXPECT_TRUE(addHostModel("DEFAULT", nullptr, 2.5f, "f", 1));
    EXPECT_EQ(allInfo.nModels, 2);
    EXPECT_FLOAT_EQ(allInfo.cpuFactor[1], 2.5f);
    EXPECT_STREQ(allInfo.hostArchs[1], "DEFAULT");
    EXPECT_TRUE(addHostModel("DEFAULT", "EM64T_1000_X", 3.0f, "f", 2));
    EXPECT_EQ(allInfo.nModels, 2);
    EXPECT_STREQ(allInfo.hostArchs[1], "EM64T_1000_X");
    EXPECT_FLOAT_EQ(allInfo.cpuFactor[1], 3.0f);
}

TEST_F(HostTypes, ModelDuplicates) {
    EXPECT_TRUE(addHostModel("xeon", "EM64T_2300_A", 10, "f", 1));
    EXPECT_TRUE(addHostModel("xeon", "EM64T_2600_A", 12, "f", 2));  // another architecture
    EXPECT_EQ(confCheckResult, 0);
    EXPECT_TRUE(addHostModel("other", "EM64T_2300_A", 9, "f", 3));
    EXPECT_TRUE(log.has("f around line 3: host architecture EM64T_2300_A defined multiple times"));
    EXPECT_EQ(confCheckResult, -2);
    confCheckResult = 0;
    EXPECT_TRUE(addHostModel("xeon", nullptr, 9, "f", 4));
    EXPECT_TRUE(log.has("f around line 4: host model xeon multiply defined"));
    EXPECT_EQ(confCheckResult, -2);
    EXPECT_TRUE(addHostModel("plain", "", 4, "f", 5));  // empty text: no architecture
    EXPECT_EQ(allInfo.nModels, 5);
    EXPECT_EQ(findHostModelNo("xeon"), 2);  // the first entry of the name
    EXPECT_EQ(findRemoteModelNo("xeon"), 2);
    EXPECT_STREQ(allInfo.hostArchs[4], "");
    EXPECT_EQ(shortInfo.nModels, 5);
    EXPECT_EQ(findHostModelNo("Xeon"), -1);
}

// Models of the matching table, rows 2 on.
void addMatchModels() {
    struct M {
        const char* name;
        const char* arch;
    } models[] = {
        {"xeon23", "EM64T_2300_IntelRXeonRProcessor"},   // 2
        {"gold", "EM64T_3000_IntelRXeonRGold"},          // 3
        {"platinum", "EM64T_3000_IntelRXeonRPlatinum"},  // 4
        {"core", "EM64T_2600_IntelRCoreTMi7"},           // 5
        {"epyc", "amd64_2400_AMDEPYC7452"},              // 6
        {"epyc", "amd64_3100_AMDEPYC7452"},              // 7
        {"itanium", "ia64"},                             // 8
        {"em64", "EM64T"},                               // 9
    };
    for (const M& m : models)
        ASSERT_TRUE(addHostModel(m.name, m.arch, 1.0f, "f", 1));
}

TEST_F(HostTypes, ArchitectureTextsToModels) {
    addMatchModels();
    struct Case {
        const char* text;
        int model;
        const char* why;
    } cases[] = {
        {"EM64T_2300_IntelRXeonRProcessor", 2, "exact"},
        {"EM64T_2400_IntelRXeonRProcessor", 2, "the only model with the full processor name"},
        {"EM64T_2900_IntelRXeonRSilver", 4, "closest speed among Xeons, the later on a tie"},
        {"EM64T_2300_IntelRXeonRSilver", 2, "closest speed among Xeons"},
        {"EM64T_2650_IntelRXeonRSilver", 4, "2300 and 3000 equally close: the later"},
        {"EM64T_0_IntelRXeonRSilver", 4, "no speed: the fastest, the later on a tie"},
        {"EM64T_2500_AMDThing", 5, "no processor name shared: closest among the family"},
        {"EM64T_2500", 9, "no processor name: the models without one"},
        {"EM64T", 9, "exact, one field"},
        {"amd64_3000_AMDEPYC7452", 7, "closest speed"},
        {"amd64_2750_AMDEPYC7452", 7, "equally close: the later"},
        {"ia64", 8, "exact"},
        {"i686_2000_X", 8, "one shared letter is a family prefix"},
        {"PowerPC", 1, "no shared prefix: DEFAULT"},
        {"UNKNOWN_AUTO_DETECT", 1, "row 0 is never the answer"},
        {"DEFAULT", 1, "row 1 by the search"},
        {"2300_EM64T", -1, "starts with a digit"},
        {"_EM64T", -1, "starts with a separator"},
        {"", -1, "empty"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(doarchNameToNo(c.text), c.model) << c.text << ": " << c.why;
    }
    EXPECT_EQ(doarchNameToNo(nullptr), -1);
    EXPECT_EQ(archBestMatch("UNKNOWN_AUTO_DETECT"), -1);
}

TEST_F(HostTypes, MatchWarnings) {
    addMatchModels();
    EXPECT_EQ(doarchNameToNo("PowerPC"), 1);
    EXPECT_TRUE(log.has("doarchNameToNo: Unknown host architecture <PowerPC>, using <DEFAULT>"));
    EXPECT_EQ(log.levelOf("using <DEFAULT>"), LOG_WARNING);

    // The best-match warning only with the debug class LC_EXEC.
    EXPECT_EQ(doarchNameToNo("EM64T_2400_IntelRXeonRProcessor"), 2);
    EXPECT_FALSE(log.has("using best match"));
    setLogClassMask(logClass | LC_EXEC);
    EXPECT_EQ(doarchNameToNo("EM64T_2400_IntelRXeonRProcessor"), 2);
    EXPECT_TRUE(
        log.has("doarchNameToNo: Unknown host architecture "
                "<EM64T_2400_IntelRXeonRProcessor>, using best match "
                "<EM64T_2300_IntelRXeonRProcessor>, model <xeon23>"));
    size_t before = log.messages().size();
    EXPECT_EQ(doarchNameToNo("EM64T_3000_IntelRXeonRGold"), 3);  // exact: silent
    EXPECT_EQ(log.messages().size(), before);
    setLogClassMask(0);
}

TEST_F(HostTypes, TextHelpers) {
    struct Strip {
        const char* in;
        const char* out;
    } strips[] = {
        {"Intel(R) Xeon(R) Gold 6140 CPU @ 2.30GHz", "IntelRXeonRGold6140CPU230GHz"},
        {"AMD EPYC 7452 32-Core Processor", "AMDEPYC745232CoreProcessor"},
        {"", ""},
        {"_-+ ", ""},
        {"caf\xc3\xa9", "caf"},
    };
    for (const Strip& s : strips) {
        std::string t = s.in;
        EXPECT_STREQ(stripNonAlnum(&t[0]), s.out) << s.in;
    }
    EXPECT_EQ(stripNonAlnum(nullptr), nullptr);

    struct Fields {
        const char* text;
        int n;
    } fields[] = {{"EM64T", 1}, {"EM64T_2300", 2}, {"EM64T_2300_X", 3}, {"a_b_c_d", 4},
                  {"", 1},      {"_", 2},          {nullptr, 0}};
    for (const Fields& f : fields)
        EXPECT_EQ(archFieldCount(f.text), f.n) << (f.text ? f.text : "(null)");

    EXPECT_EQ(isAsciiLetter("a1"), 1);
    EXPECT_EQ(isAsciiLetter("Z"), 1);
    EXPECT_EQ(isAsciiLetter("1a"), 0);
    EXPECT_EQ(isAsciiLetter("\xc3\xa9"), 0);
    EXPECT_EQ(isAsciiLetter(""), 0);
    EXPECT_EQ(isAsciiLetter(nullptr), 0);

    addMatchModels();
    EXPECT_EQ(findArchNo("ia64"), 8);
    EXPECT_EQ(findArchNo("DEFAULT"), 1);
    EXPECT_EQ(findArchNo("IA64"), -1);
}

}  // namespace
