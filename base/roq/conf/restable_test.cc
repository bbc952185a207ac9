// The resource table: the fresh table, the reordering after the shared file
// and the short lists, the predefined external resources, the move of shared
// numeric resources out of the load-index range, the copies for remote
// clusters and the small helpers.
#include "base/roq/conf/restable.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/exit.h"
#include "base/roq/conf/hosttype.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/sharedres.h"
#include "tests/support/logcapture.h"
#include "util/params.h"

using testutil::LogCapture;
using testutil::setParam;

namespace {

const char* const kBuiltInIndexNames[] = {"r15s", "r1m", "r15m", "ut",  "pg", "io",
                                          "ls",   "it",  "tmp",  "swp", "mem"};

struct ResTable : ::testing::Test {
    void SetUp() override {
        initLiStruct();
        ASSERT_NE(liTable, nullptr);
        initResTable();
    }
    void TearDown() override {
        setParam(NQP_ZEB_PREDEFINED_RESOURCES, nullptr);
        for (auto& r : shared)
            free(r.resourceName);
        free(sharedResourceList);
        sharedResourceList = nullptr;
        nSharedResources = 0;
        resetResTable_();
        resetLiTable_();
    }
    // Appends a site resource the way a section reader does.
    static void define(const char* name, int valueType, int flags, int interval = 0,
                       int orderType = RES_NA) {
        resourceDef* d = &allInfo.resTable[allInfo.nRes];
        resetResourceDef(d);
        snprintf(d->name, sizeof d->name, "%s", name);
        d->valueType = valueType;
        d->flags = flags;
        d->interval = interval;
        d->orderType = orderType;
        allInfoForTest_().nRes++;
        if (valueType == RES_NUMERIC && interval > 0) {
            ASSERT_EQ(appendLoadIndex("test", name, orderType == RES_INCR), 0);
        }
    }
    // Puts resources on the shared-resource list, in order.
    void share(std::vector<const char*> names) {
        for (const char* n : names)
            shared.push_back(sharedResource{strdup(n), 0, nullptr});
        sharedResourceList =
            static_cast<sharedResource**>(calloc(shared.size(), sizeof(sharedResource*)));
        for (size_t i = 0; i < shared.size(); i++)
            sharedResourceList[i] = &shared[i];
        nSharedResources = static_cast<int>(shared.size());
    }
    static std::vector<std::string> tableNames() {
        std::vector<std::string> out;
        for (int i = 0; i < allInfo.nRes; i++)
            out.push_back(allInfo.resTable[i].name);
        return out;
    }
    static std::vector<std::string> shortNames() {
        std::vector<std::string> out;
        for (int i = 0; i < shortInfo.nRes; i++)
            out.push_back(shortInfo.resName[i]);
        return out;
    }
    static std::vector<std::string> liNames() {
        std::vector<std::string> out;
        for (int i = 0; i < allInfo.numIndx; i++)
            out.push_back(liTable[i].name ? liTable[i].name : "(null)");
        return out;
    }
    static bool bit(const uint32_t* map, int i) { return (map[i / 32] >> (i % 32)) & 1u; }

    std::vector<sharedResource> shared;
};

TEST_F(ResTable, FreshTableHoldsTheBuiltInsWithElevenLoadIndices) {
    EXPECT_EQ(allInfo.nRes, 23);
    EXPECT_EQ(allInfo.numIndx, 11);
    EXPECT_EQ(allInfo.numUsrIndx, 0);
    EXPECT_EQ(resTableSize, 300);
    for (int i = 0; i < 11; i++) {
        EXPECT_STREQ(allInfo.resTable[i].name, kBuiltInIndexNames[i]);
        EXPECT_EQ(allInfo.resTable[i].valueType, RES_NUMERIC);
        EXPECT_EQ(allInfo.resTable[i].flags & 0x7, 0x7) << i;
    }
    // Spot checks of whole rows.
    struct Row {
        int index;
        const char* name;
        const char* description;
        int valueType, orderType, flags, interval;
    } rows[] = {
        {0, "r15s", "15-second CPU run queue length", 1, 0, 0x47, 15},
        {7, "it", "Idle time (minutes) (alias: idle)", 1, 1, 0x7, 30},
        {8, "tmp", "Disk space in /tmp (Mbytes)", 1, 1, 0x7, 120},
        {9, "swp", "Available swap space (Mbytes) (alias: swap)", 1, 1, 0x7, 15},
        {17, "type", "Host type", 2, 2, 0x105, 0},
        {21, "server", "NQX server host", 0, 2, 0x105, 0},
        {22, "hname", "Host name", 2, 2, 0x105, 0},
    };
    for (const Row& r : rows) {
        const resourceDef& d = allInfo.resTable[r.index];
        EXPECT_STREQ(d.name, r.name);
        EXPECT_STREQ(d.description, r.description);
        EXPECT_EQ(d.valueType, r.valueType) << r.name;
        EXPECT_EQ(d.orderType, r.orderType) << r.name;
        EXPECT_EQ(d.flags, r.flags) << r.name;
        EXPECT_EQ(d.interval, r.interval) << r.name;
    }
}

TEST_F(ResTable, ReCheckResOrdersTheTableAndBuildsTheShortList) {
    define("bigmem", RES_BOOLEAN, RESF_HOSTBASED);
    define("licenses", RES_NUMERIC, RESF_HOSTBASED);  // static numeric
    define("os", RES_STRING, RESF_HOSTBASED);
    define("scratch", RES_NUMERIC, RESF_HOSTBASED | RESF_DYNAMIC, 30, RES_DECR);
    define("gpu", RES_BOOLEAN, RESF_HOSTBASED);
    define("arch2", RES_STRING, RESF_HOSTBASED | RESF_DYNAMIC, 60);
    ASSERT_EQ(allInfo.numIndx, 12);
    reCheckRes();

    std::vector<std::string> expect(std::begin(kBuiltInIndexNames), std::end(kBuiltInIndexNames));
    expect.push_back("scratch");  // the site load index joins the leading group
    for (const char* n :
         {"ncpus", "ndisks", "maxmem", "maxswp", "maxtmp", "cpuf", "rexpri", "licenses", "server",
          "bigmem", "gpu", "type", "model", "status", "hname", "os", "arch2"})
        expect.push_back(n);
    EXPECT_EQ(tableNames(), expect);
    EXPECT_EQ(allInfo.numIndx, 12);
    EXPECT_EQ(allInfo.nRes, 29);

    // The site's Boolean resources before its String ones (table order);
    // no built-ins, no numeric resources; bits only for the Strings.
    EXPECT_EQ(shortNames(), (std::vector<std::string>{"bigmem", "gpu", "os", "arch2"}));
    for (int i = 0; i < shortInfo.nRes; i++) {
        bool isString = i >= 2;
        EXPECT_EQ(bit(shortInfo.stringResBitMaps, i), isString) << i;
        EXPECT_FALSE(bit(shortInfo.numericResBitMaps, i)) << i;
        EXPECT_EQ(findShortInfoResNo(shortInfo.resName[i]), i);
    }
    EXPECT_EQ(findShortInfoResNo("licenses"), -1);
    EXPECT_EQ(findShortInfoResNo("Bigmem"), -1);
}

TEST_F(ResTable, ShortListIndexIsTheBitIndexPastOneWord) {
    // 40 site Booleans and Strings: the bit of a name past 31 lands in the
    // second word at the name's own index.
    for (int i = 0; i < 40; i++) {
        std::string n = "r" + std::to_string(i);
        define(n.c_str(), i % 3 == 0 ? RES_STRING : RES_BOOLEAN, RESF_HOSTBASED);
    }
    reCheckRes();
    ASSERT_EQ(shortInfo.nRes, 40);
    for (int i = 0; i < 40; i++)
        EXPECT_EQ(
            bit(shortInfo.stringResBitMaps, findShortInfoResNo(("r" + std::to_string(i)).c_str())),
            i % 3 == 0)
            << i;
    // Numeric names appended later continue the numbering and grow the maps.
    for (int i = 0; i < 30; i++)
        addNumericResIntoShortInfo(("n" + std::to_string(i)).c_str());
    ASSERT_EQ(shortInfo.nRes, 70);
    EXPECT_EQ(findShortInfoResNo("n29"), 69);
    EXPECT_TRUE(bit(shortInfo.numericResBitMaps, 69));
    EXPECT_FALSE(bit(shortInfo.stringResBitMaps, 69));
    EXPECT_FALSE(bit(shortInfo.numericResBitMaps, 39));
}

TEST_F(ResTable, ReCheckResRebuildsTheModelList) {
    addPredefinedHostModels();
    ASSERT_TRUE(addHostModel("fast", "EM64T_3000_X", 2.5f, "f", 1));
    reCheckRes();
    ASSERT_EQ(shortInfo.nModels, 3);
    EXPECT_STREQ(shortInfo.hostModels[2], "fast");
    EXPECT_EQ(shortInfo.hostModels[2], allInfo.hostModels[2]);
    EXPECT_FLOAT_EQ(shortInfo.cpuFactors[2], 2.5f);
}

TEST_F(ResTable, PredefinedResourcesWordRules) {
    struct Case {
        const char* value;
        std::vector<const char*> on;  // beyond the rows on by default
        int setNprocs;
        bool noValidLine;
    } cases[] = {
        {"tlu NPROCS", {"tlu"}, 0, false},
        {"\tLlu\n\rsetNcores ", {"llu", "setncores"}, 1, false},
        {"bogus tluu", {}, 0, true},
        {"", {}, 0, true},
        {"setnprocs setnprocs", {"setnprocs"}, 1, false},
    };
    LogCapture log;
    logClass2[LC2_TRACE] = '1';
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        resetResTable_();
        nq_logmsg(LOG_ERR, "case <%s>", c.value);  // repeated lines are folded
        size_t before = log.messages().size();
        setParam(NQP_ZEB_PREDEFINED_RESOURCES, c.value);
        parsePredefinedResources();
        std::vector<std::string> on = {"nprocs", "ncores", "nthreads"};
        for (const char* n : c.on)
            on.push_back(n);
        for (int p = 0; p < NUM_PREDEFINED_RESOURCES; p++) {
            std::string name = predefinedResources[p].name;
            bool want = std::find(on.begin(), on.end(), name) != on.end();
            EXPECT_EQ(predefinedResSwitches[p].enabled != 0, want) << name;
            EXPECT_EQ(isPredefinedExtRes(name.c_str(), nullptr), want ? 1 : 0) << name;
        }
        EXPECT_EQ(setNprocsEnabled, c.setNprocs);
        std::vector<std::string> lines = log.messages();
        bool noValid = lines.size() > before && lines.back() ==
                                                    "There is no valid predefined resource in "
                                                    "ZEB_PREDEFINED_RESOURCES";
        EXPECT_EQ(noValid, c.noValidLine);
    }
}

TEST_F(ResTable, PredefinedResourcesUnsetChangesNothingAndRowsNeverSwitchOff) {
    parsePredefinedResources();
    EXPECT_EQ(isPredefinedExtRes("tlu", nullptr), 0);
    EXPECT_EQ(isPredefinedExtRes("nprocs", nullptr), 1);
    setParam(NQP_ZEB_PREDEFINED_RESOURCES, "tlu");
    parsePredefinedResources();
    setParam(NQP_ZEB_PREDEFINED_RESOURCES, "llu");
    parsePredefinedResources();
    EXPECT_EQ(isPredefinedExtRes("tlu", nullptr), 1);
    EXPECT_EQ(isPredefinedExtRes("llu", nullptr), 1);
    // The lookup is exact, unlike the parameter's words.
    EXPECT_EQ(isPredefinedExtRes("TLU", nullptr), 0);
    const resourceDef* row = nullptr;
    ASSERT_EQ(isPredefinedExtRes("llu", &row), 1);
    EXPECT_STREQ(row->description, "Last date and time of ROQ update (Seconds)");
}

TEST_F(ResTable, OnlyTheFirstFiftyWordsAreLookedAt) {
    std::string value;
    for (int i = 0; i < 50; i++)
        value += "w" + std::to_string(i) + " ";
    value += "tlu ";  // word 51
    for (int i = 0; i < 9; i++)
        value += "x ";
    setParam(NQP_ZEB_PREDEFINED_RESOURCES, value.c_str());
    parsePredefinedResources();
    EXPECT_EQ(isPredefinedExtRes("tlu", nullptr), 0);

    value = "tlu " + value;  // now word 1
    setParam(NQP_ZEB_PREDEFINED_RESOURCES, value.c_str());
    parsePredefinedResources();
    EXPECT_EQ(isPredefinedExtRes("tlu", nullptr), 1);
}

TEST_F(ResTable, SwitchedOnPredefinedResourcesJoinTheTables) {
    define("scratch", RES_NUMERIC, RESF_HOSTBASED | RESF_DYNAMIC, 30, RES_DECR);
    setParam(NQP_ZEB_PREDEFINED_RESOURCES, "tlu NPROCS setncores");
    parsePredefinedResources();
    ASSERT_EQ(addBuiltInExtRes(), 1);

    // nprocs, ncores, nthreads are on by default; tlu and setncores asked.
    std::vector<std::string> names = tableNames();
    std::vector<std::string> tail(names.begin() + 24, names.end());
    EXPECT_EQ(tail, (std::vector<std::string>{"tlu", "nprocs", "ncores", "nthreads", "setncores"}));
    const resourceDef& tlu = allInfo.resTable[findResTableNo("tlu")];
    EXPECT_EQ(tlu.flags, 0x106);
    EXPECT_EQ(tlu.interval, 15);
    EXPECT_EQ(allInfo.resTable[findResTableNo("setncores")].flags, 0x305);

    // tlu is the only new load index: 11 + numUsrIndx, increasing.
    EXPECT_EQ(allInfo.numUsrIndx, 2);
    EXPECT_EQ(allInfo.numIndx, 13);
    EXPECT_STREQ(liTable[12].name, "tlu");
    EXPECT_EQ(liTable[12].increasing, 1);
    EXPECT_EQ(liTable[11].increasing, 0);  // scratch decreases with load
    EXPECT_EQ(findLiIndex("tlu"), 12);

    // A second run adds nothing.
    int nRes = allInfo.nRes;
    ASSERT_EQ(addBuiltInExtRes(), 1);
    EXPECT_EQ(allInfo.nRes, nRes);
    EXPECT_EQ(allInfo.numIndx, 13);
}

TEST_F(ResTable, TablesGrowWhenFull) {
    // Fill the resource table to its capacity, then let addBuiltInExtRes
    // and appendLoadIndex grow both tables.
    int i = 0;
    while (allInfo.nRes < resTableSize) {
        std::string n = "s" + std::to_string(i++);
        define(n.c_str(), RES_BOOLEAN, RESF_HOSTBASED);
    }
    ASSERT_EQ(allInfo.nRes, 300);
    for (int k = 0; k < 20; k++) {
        std::string n = "idx" + std::to_string(k);
        ASSERT_EQ(appendLoadIndex("test", n.c_str(), k % 2), 0);
    }
    EXPECT_EQ(liTableSize, 32);  // doubled once the 16 entries were nearly full
    EXPECT_STREQ(liTable[NBUILTINDEX + 19].name, "idx19");
    EXPECT_STREQ(liTable[SWP].name, "SMP");  // built-ins kept across growth
    setParam(NQP_ZEB_PREDEFINED_RESOURCES, "tlu");
    parsePredefinedResources();
    ASSERT_EQ(addBuiltInExtRes(), 1);
    EXPECT_EQ(resTableSize, 600);
    EXPECT_EQ(liTableSize, 64);
    EXPECT_STREQ(liTable[NBUILTINDEX + 20].name, "tlu");
    EXPECT_STREQ(allInfo.resTable[299].name, "s276");
    EXPECT_EQ(findResTableNo("tlu"), 300);
}

TEST_F(ResTable, AddBuiltInExtResWithoutATableFails) {
    LogCapture log;
    resetResTable_();
    EXPECT_EQ(doubleResTable(), -1);
    EXPECT_EQ(addBuiltInExtRes(), 0);
    EXPECT_TRUE(log.has("addBuiltInExtRes: failed to doubleResTable"));
}

TEST_F(ResTable, AdjIndxMovesSharedNumericResourcesOutOfTheIndexRange) {
    define("a_idx", RES_NUMERIC, RESF_HOSTBASED | RESF_DYNAMIC, 30, RES_INCR);
    define("b_idx", RES_NUMERIC, RESF_HOSTBASED | RESF_DYNAMIC, 30, RES_DECR);
    define("c_idx", RES_NUMERIC, RESF_HOSTBASED | RESF_DYNAMIC, 30, RES_INCR);
    define("pool", RES_NUMERIC, RESF_HOSTBASED);
    define("os", RES_STRING, RESF_HOSTBASED);
    reCheckRes();
    ASSERT_EQ(liNames(),
              (std::vector<std::string>{"R15S", "R1M", "R15M", "UT", "PG", "IO", "LS", "IT", "TMP",
                                        "SMP", "MEM", "a_idx", "b_idx", "c_idx"}));
    // The resource maps made b_idx (index 12) and pool shared; os is a
    // shared String and stays where it is.
    for (const char* n : {"b_idx", "pool", "os"}) {
        resourceDef& d = allInfo.resTable[findResTableNo(n)];
        d.flags = (d.flags & ~RESF_HOSTBASED) | RESF_SHARED;
    }
    share({"b_idx", "os", "pool", "undefined"});
    adjIndx();

    EXPECT_EQ(allInfo.numIndx, 13);
    EXPECT_EQ(allInfo.numUsrIndx, 2);
    // The old index 13 is now 12, in both tables.
    EXPECT_STREQ(liTable[12].name, "c_idx");
    EXPECT_EQ(liTable[12].increasing, 1);
    EXPECT_STREQ(allInfo.resTable[12].name, "c_idx");
    EXPECT_EQ(liTable[13].name, nullptr);
    EXPECT_EQ(findLiIndex("b_idx"), -1);
    std::vector<std::string> names = tableNames();
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[names.size() - 2], "b_idx");
    EXPECT_EQ(names.back(), "pool");
    EXPECT_EQ(allInfo.nRes, 28);
    // Both got numeric short-list entries, after the String.
    EXPECT_EQ(shortNames(), (std::vector<std::string>{"os", "b_idx", "pool"}));
    EXPECT_TRUE(bit(shortInfo.numericResBitMaps, 1));
    EXPECT_TRUE(bit(shortInfo.numericResBitMaps, 2));
    EXPECT_FALSE(bit(shortInfo.numericResBitMaps, 0));
}

TEST_F(ResTable, NetworkResourcesTakeTheConfiguredInterval) {
    struct Case {
        const char* interval;
        int want;
    } cases[] = {{"45", 45}, {nullptr, 15}};
    for (const Case& c : cases) {
        resetResTable_();
        initResTable();
        free(roqParams[RQP_NQX_WQ_NETWORK_UPDATE_INTERVAL].value);
        roqParams[RQP_NQX_WQ_NETWORK_UPDATE_INTERVAL].value =
            c.interval ? strdup(c.interval) : nullptr;
        initallInfo4WQNetwork();
        ASSERT_EQ(allInfo.nRes, 25);
        const resourceDef& a = allInfo.resTable[23];
        const resourceDef& b = allInfo.resTable[24];
        EXPECT_STREQ(a.name, "wqnsd");
        EXPECT_STREQ(a.description, "Oruvan WQ WQNSD");
        EXPECT_STREQ(b.name, "wq_network");
        EXPECT_STREQ(b.description, "WQ Network Information");
        for (const resourceDef* d : {&a, &b}) {
            EXPECT_EQ(d->valueType, RES_STRING);
            EXPECT_EQ(d->orderType, RES_NA);
            EXPECT_EQ(d->flags, 0x10E);
            EXPECT_EQ(d->interval, c.want);
        }
        EXPECT_EQ(allInfo.numIndx, 11);
    }
    free(roqParams[RQP_NQX_WQ_NETWORK_UPDATE_INTERVAL].value);
    roqParams[RQP_NQX_WQ_NETWORK_UPDATE_INTERVAL].value = nullptr;
}

TEST_F(ResTable, LookupsAndSmallHelpers) {
    EXPECT_EQ(findResTableNo("mem"), 10);
    EXPECT_EQ(findResTableNo("MEM"), -1);
    EXPECT_EQ(findResTableNo(nullptr), -1);
    // The load-index table calls the swap index "SMP": "swp" still finds it.
    EXPECT_EQ(findLiIndex("swp"), SWP);
    EXPECT_EQ(findLiIndex("SMP"), SWP);
    EXPECT_EQ(findLiIndex("R15M"), R15M);
    EXPECT_EQ(findLiIndex("SWP"), -1);
    EXPECT_EQ(findLiIndex("nothing"), -1);
    EXPECT_EQ(findLiIndex(nullptr), -1);

    struct VT {
        const char* text;
        int want;
    } vts[] = {{"Boolean", 0}, {"numeric", 1}, {"STRING", 2},
               {"Bool", -1},   {"", -1},       {nullptr, -1}};
    for (const VT& v : vts)
        EXPECT_EQ(valueTypeByName(v.text), v.want) << (v.text ? v.text : "(null)");

    resourceDef d;
    memset(&d, 0x55, sizeof d);
    resetResourceDef(&d);
    EXPECT_STREQ(d.name, "");
    EXPECT_STREQ(d.description, "");
    EXPECT_EQ(d.valueType, -1);
    EXPECT_EQ(d.orderType, 2);
    EXPECT_EQ(d.flags, 0x4);
    EXPECT_EQ(d.interval, 0);

    struct SV {
        int valueType, flags, want;
    } svs[] = {{RES_NUMERIC, 0x4, 1},
               {RES_STRING, 0x4, 1},
               {RES_BOOLEAN, 0x4, 0},
               {RES_NUMERIC, 0x6, 0},
               {RES_STRING, 0x105, 0}};
    for (const SV& s : svs) {
        d.valueType = s.valueType;
        d.flags = s.flags;
        EXPECT_EQ(isStaticValueRes(&d), s.want) << s.valueType << " " << s.flags;
    }
}

TEST_F(ResTable, SplitWordsInPlace) {
    struct Case {
        const char* text;
        int max;
        std::vector<std::string> words;
    } cases[] = {
        {"a b  c", 10, {"a", "b", "c"}},
        {" \t\na\vb\f\rc ", 10, {"a", "b", "c"}},
        {"", 10, {""}},
        {"   ", 10, {""}},
        {"a b c d", 2, {"a", "b"}},
    };
    for (const Case& c : cases) {
        std::string text = c.text;
        char* words[10];
        int count = -1;
        int n = splitWords(&text[0], &count, words, c.max);
        EXPECT_EQ(n, count);
        std::vector<std::string> got(words, words + n);
        EXPECT_EQ(got, c.words) << c.text;
    }
}

TEST_F(ResTable, EroqNeededOnlyForMappedSiteIndices) {
    updateEroqNeeded();
    EXPECT_EQ(eroqNeeded, 0);  // no site index
    define("scratch", RES_NUMERIC, RESF_HOSTBASED | RESF_DYNAMIC, 30);
    reCheckRes();
    updateEroqNeeded();
    EXPECT_EQ(eroqNeeded, 0);  // not mapped at run time
    allInfoForTest_().resTable[findResTableNo("scratch")].flags |= RESF_RESMAP_ADDED;
    updateEroqNeeded();
    EXPECT_EQ(eroqNeeded, 1);
}

TEST_F(ResTable, CopyShortInfoIsDeepAndWithoutBitMaps) {
    struct shortInfo src;
    memset(&src, 0, sizeof src);
    char r0[] = "bigmem", r1[] = "os", r2[] = "pool", t0[] = "UNKNOWN_AUTO_DETECT", t1[] = "NTX64",
         m0[] = "fast";
    char* res[] = {r0, r1, r2};
    uint32_t maps[2] = {1, 2};
    src.nRes = 3;
    src.resName = res;
    src.nTypes = 2;
    src.hostTypes[0] = t0;
    src.hostTypes[1] = t1;
    src.nModels = 1;
    src.hostModels[0] = m0;
    src.cpuFactors[0] = 3.5f;
    src.stringResBitMaps = &maps[0];
    src.numericResBitMaps = &maps[1];

    struct shortInfo* copy = copyShortInfo(&src);
    ASSERT_NE(copy, nullptr);
    EXPECT_EQ(copy->nRes, 3);
    EXPECT_EQ(copy->nTypes, 2);
    EXPECT_EQ(copy->nModels, 1);
    for (int i = 0; i < 3; i++) {
        EXPECT_STREQ(copy->resName[i], res[i]);
        EXPECT_NE(copy->resName[i], res[i]);
    }
    EXPECT_STREQ(copy->hostTypes[1], "NTX64");
    EXPECT_STREQ(copy->hostModels[0], "fast");
    EXPECT_FLOAT_EQ(copy->cpuFactors[0], 3.5f);
    EXPECT_EQ(copy->stringResBitMaps, nullptr);
    EXPECT_EQ(copy->numericResBitMaps, nullptr);
    r0[0] = 'X';  // the copy does not follow the source
    EXPECT_STREQ(copy->resName[0], "bigmem");
    freeShortInfo(copy);

    for (int* count : {&src.nRes, &src.nTypes, &src.nModels}) {
        int keep = *count;
        *count = 0;
        EXPECT_EQ(copyShortInfo(&src), nullptr);
        *count = keep;
    }
    freeShortInfo(nullptr);
}

TEST_F(ResTable, ExternalResourceObjectsFallBack) {
    LogCapture log;
    EXPECT_STREQ(getExtResourcesVal("gpu"), "-");
    EXPECT_TRUE(
        log.has("getExtResourcesVal: external resource object is current not support in "
                "this platform"));
    resourceDef d;
    resetResourceDef(&d);
    snprintf(d.name, sizeof d.name, "ext1");
    d.valueType = RES_NUMERIC;
    setExtResourcesDefDefault(&d, "zeb.shared", 12);
    EXPECT_EQ(d.valueType, RES_STRING);
    EXPECT_EQ(d.flags & (RESF_DYNAMIC | RESF_EXTERNAL), RESF_DYNAMIC | RESF_EXTERNAL);
    EXPECT_EQ(d.interval, 60);
    EXPECT_STREQ(d.description, "Fail to get external defined value, set to default");
    EXPECT_TRUE(
        log.has("zeb.shared around line 12: Fail to get external resource ext1 "
                "definition, set to default"));
}

}  // namespace
