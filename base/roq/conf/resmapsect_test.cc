// The ResourceMap section and the maps its rows make: instances, values,
// host lists with their reserved words, host types, exclusions, refusals.
#include "base/roq/conf/resmapsect.h"

#include <gtest/gtest.h>

#include "base/roq/conf/resmap.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/conf/testsupport/resfixture.h"

namespace {

using testutil::Names;
using testutil::ResFixture;

class ResMapTest : public ResFixture {
  protected:
    void SetUp() override {
        ResFixture::SetUp();
        a_ = addHostOf("hosta");
        b_ = addHostOf("hostb");
        c_ = addHostOf("hostc", 1, "LINUX", "PC");
        d_ = addHostOf("hostd", 1, "LINUX", "X64");
        ASSERT_NE(d_, nullptr);
    }
    // "value:host host" per instance of the resource.
    std::vector<std::string> instances(const char* res) {
        std::vector<std::string> out;
        const sharedResource* r = findSharedResource(res);
        for (int i = 0; r != nullptr && i < r->nInstances; i++) {
            std::string s = std::string(r->instances[i]->value) + ":";
            for (const std::string& n : names(r->instances[i]))
                s += (s.back() == ':' ? "" : " ") + n;
            out.push_back(s);
        }
        return out;
    }
    hostNode *a_ = nullptr, *b_ = nullptr, *c_ = nullptr, *d_ = nullptr;
};

TEST_F(ResMapTest, LocationsGiveInstances) {
    struct Case {
        const char* res;
        const char* location;
        int rc;
        std::vector<std::string> instances;
        bool warned;  // confCheckResult -2
    } cases[] = {
        {"lic", "5@[hosta hostb] 7@[hostc]", 0, {"5:hosta hostb", "7:hostc"}, false},
        {"lic", "5@ [hosta]", 0, {"5:hosta"}, false},
        {"scratch", "big@[all]", 0, {"big:hosta hostb hostc hostd"}, false},
        {"lic", "3@[LINUX]", 0, {"3:hostc hostd"}, false},
        {"lic", "4@[PC]", 0, {"4:hostc"}, false},
        {"lic", "1@[hosta] 2@[others]", 0, {"1:hosta", "2:hostb hostc hostd"}, false},
        {"lic",
         "1@[hosta] 2@[hostb] 3@[others]",
         0,
         {"1:hosta", "2:hostb", "3:hostc hostd"},
         false},
        {"lic", "2@[default]", 0, {"2:hosta", "2:hostb", "2:hostc", "2:hostd"}, false},
        {"lic", "2@[default hosta]", 0, {"2:hosta", "2:hostb", "2:hostc", "2:hostd"}, true},
        {"lic", "1@[hosta] 2@[all]", 0, {"1:hosta"}, true},
        {"lic", "1@[hosta] 2@[default]", 0, {"1:hosta"}, true},
        {"lic", "1@[hosta] 2@[hosta hostb]", 0, {"1:hosta", "2:hostb"}, false},
        {"lic", "1@[hosta hoste]", 0, {"1:hosta"}, false},
        {"lic", "1@[hosta nosuch]", 0, {"1:hosta"}, true},
        {"lic", "1.5@[hosta]", 1, {}, true},
        {"lic", "[hosta]", 0, {}, true},
        {"net", "x@[hosta]", 0, {"-:hosta"}, true},
        {"net", "[hosta hostb]", 0, {"-:hosta hostb"}, false},
        {"lic", "5@[hosta", 1, {}, true},
        {"lic", "5@hosta] 6@[hostb]", 1, {}, true},
        {"lic", "5 [hosta] 6@[hostb]", 0, {"6:hostb"}, true},
        {"lic", "5@x[hosta] 6@[hostb]", 0, {"5:hosta", "6:hostb"}, true},
        {"lic", "5@[hosta] ", 0, {"5:hosta"}, false},
        {"lic", "   ", 1, {}, true},
        {"lic", "", 1, {}, true},
        {"nosuch", "5@[hosta]", 1, {}, true},
        {"r1m", "5@[hosta]", 1, {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.res) + " " + c.location);
        resetSharedResources_();
        confCheckResult = 0;
        EXPECT_EQ(mapRow(c.res, c.location), c.rc);
        EXPECT_EQ(instances(c.res), c.instances);
        EXPECT_EQ(confCheckResult == -2, c.warned);
    }
}

TEST_F(ResMapTest, MessagesNameTheFault) {
    struct Case {
        const char* res;
        const char* location;
        const char* message;
    } cases[] = {
        {"nosuch", "5@[hosta]", "Resource name <nosuch> is  not defined; ignoring line"},
        {"lic", "1.5@[hosta]", "Invalid characters (1.5) used as NUMERIC resource value"},
        {"lic", "1@[hosta hoste]", "Host <hoste> is not used by cluster <c1>;ignoring"},
        {"lic", "1@[hosta] 2@[hosta]", "Host <hosta> is defined in more than one instance"},
        {"lic", "1@[hosta] 2@[all]", "has more than one instance, reserved word <all>"},
        {"lic", "2@[default hosta]", "Other host is specified with reserved word <default>"},
        {"lic", "1@[nosuch]", "Invalid hostname <nosuch>;ignoring the host"},
        {"lic", "1@[nosuch]",
         "parseHostList4Resource(nosuch) failed; ignoring the instance <1@[nosuch]>"},
        {"lic", "[hosta]", "Value must be defined for static resource; ignoring resource <lic>"},
        {"net", "x@[hosta]", "Value <x> ignored for dynamic resource <net>, instance <x@[hosta]>"},
        {"lic", "5@[hosta", "number of '[' is not match that of ']' in <5@[hosta>"},
        {"lic", "", "No LOCATION specified for resource <lic>; ignoring the line"},
        {"r1m", "5@[hosta]", "Built-in resource r1m can't be redefined as shared resource here"},
        {"lic", "5 [hosta] 6@[hostb]",
         "Bad format for instance <5 [hosta]>; ignoring the instance"},
        {"lic", "5@x[hosta]", "Bad character <x> in instance; ignoring"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        resetSharedResources_();
        mapRow(c.res, c.location);
        EXPECT_TRUE(log_.has(c.message)) << c.message;
    }
}

TEST_F(ResMapTest, QuietModeSilencesDuplicateAndEmptyInstanceLines) {
    setQuietResourceMap(1);
    EXPECT_EQ(mapRow("lic", "1@[hosta] 2@[hosta] 3@[all]"), 0);
    EXPECT_FALSE(log_.has("more than one instance"));
    EXPECT_FALSE(log_.has("parseHostList4Resource(hosta) failed"));
    EXPECT_EQ(instances("lic"), Names({"1:hosta"}));
}

TEST_F(ResMapTest, AllButSomeHosts) {
    EXPECT_EQ(mapRow("scratch", "big@[all ~hostb ~hostd]"), 0);
    EXPECT_EQ(instances("scratch"), Names({"big:hosta hostc"}));
    const rsrcmapEnt* ent = findrsrcmapEnt("scratch");
    ASSERT_NE(ent, nullptr);
    EXPECT_EQ(ent->kind, RSRCMAP_ALL);
    ASSERT_EQ(ent->nExclHosts, 2);
    EXPECT_STREQ(ent->exclHosts[0], "hostb");
    EXPECT_STREQ(ent->exclHosts[1], "hostd");
    EXPECT_EQ(rsrcmapCoversHost("scratch", "hoste"), 1);
    EXPECT_EQ(rsrcmapCoversHost("scratch", "hostb"), 0);

    resetSharedResources_();
    mapRow("scratch", "big@[all ~hosta ~hostb ~hostc ~hostd]");
    EXPECT_TRUE(log_.has("convertNegNotation_: all the hosts are to be excluded"));
    EXPECT_EQ(findSharedResource("scratch"), nullptr);
}

TEST_F(ResMapTest, FlagsOfAMappedResource) {
    EXPECT_EQ(mapRow("lic", "5@[hosta hostb]"), 0);
    int f = flagsOf("lic");
    EXPECT_TRUE(f & RESF_SHARED);
    EXPECT_FALSE(f & RESF_HOSTBASED);
    EXPECT_TRUE(f & RESF_RESMAP_ADDED);
    EXPECT_TRUE(f & RESF_RESMAP_SECTION);

    // From elsewhere than the file: no section flag.
    EXPECT_EQ(mapRow("scratch", "x@[hosta]", 0), 0);
    EXPECT_FALSE(flagsOf("scratch") & RESF_RESMAP_SECTION);

    // A map over several hosts makes a site index no per-host index; a
    // [default] map of a dynamic numeric resource keeps it host-based.
    int dyn1 = flagsOf("dyn1"), dyn2 = flagsOf("dyn2");
    ASSERT_TRUE(dyn1 & RESF_USER_INDEX);
    ASSERT_TRUE(dyn2 & RESF_HOSTBASED);
    EXPECT_EQ(mapRow("dyn1", "[hosta hostb]"), 0);
    EXPECT_FALSE(flagsOf("dyn1") & RESF_USER_INDEX);
    EXPECT_TRUE(flagsOf("dyn1") & RESF_SHARED);
    EXPECT_EQ(mapRow("dyn2", "[default]"), 0);
    EXPECT_TRUE(flagsOf("dyn2") & RESF_USER_INDEX);
    EXPECT_TRUE(flagsOf("dyn2") & RESF_HOSTBASED);
    EXPECT_FALSE(flagsOf("dyn2") & RESF_SHARED);
}

TEST_F(ResMapTest, DefaultMapOfADynamicNumericResourceHasNoInstance) {
    EXPECT_EQ(mapRow("dyn2", "[default]"), 0);
    EXPECT_EQ(findSharedResource("dyn2"), nullptr);
    const rsrcmapEnt* ent = findrsrcmapEnt("dyn2");
    ASSERT_NE(ent, nullptr);
    EXPECT_EQ(ent->kind, RSRCMAP_DEFAULT);
    EXPECT_STREQ(ent->location, "-");
    EXPECT_EQ(ent->instance, nullptr);
    EXPECT_EQ(eroqNeeded, 1);

    hostNode* e = addHostOf("hoste");
    ASSERT_EQ(addToPredefinedRsrcmap(e), 0);
    EXPECT_EQ(instances("dyn2"), Names({"-:hoste"}));
}

TEST_F(ResMapTest, DynamicInstancesGetReportersRecords) {
    EXPECT_EQ(mapRow("net", "[hosta hostb] [hostc]"), 0);
    EXPECT_EQ(mapRow("lic", "5@[hosta]"), 0);
    EXPECT_EQ(getNumSharedInstances(), 2);  // static instances get none
    ASSERT_NE(sharedResInstList, nullptr);
    EXPECT_EQ(sharedResInstList->nHosts, 1);  // newest first: [hostc]
    EXPECT_EQ(sharedResInstList->hosts[0], c_);
    EXPECT_EQ(sharedResInstList->next->nHosts, 2);
    ASSERT_EQ(a_->nInstances, 2);
    EXPECT_STREQ(a_->instances[0]->resName, "net");
    EXPECT_STREQ(a_->instances[1]->resName, "lic");

    setupHostNodeResBitArrays();
    for (hostNode* h : {a_, b_, c_, d_}) {
        EXPECT_EQ(h->instanceWords, 2);
        EXPECT_EQ(h->instanceBits[0], 0u);
    }
}

TEST_F(ResMapTest, PredefinedResourceThatAllowsNoMapIsRefused) {
    setNq(NQP_ZEB_PREDEFINED_RESOURCES, "tlu");
    parsePredefinedResources();
    ASSERT_EQ(addBuiltInExtRes(), 1);
    EXPECT_EQ(mapRow("tlu", "[hosta]"), 1);
    EXPECT_TRUE(log_.has("is already specified as a predefined external resource"));

    // Its own location maps it [default], each host its own instance.
    addBuiltInExtResourceMap();
    const rsrcmapEnt* ent = findrsrcmapEnt("tlu");
    ASSERT_NE(ent, nullptr);
    EXPECT_EQ(ent->kind, RSRCMAP_DEFAULT);
}

TEST_F(ResMapTest, ExternalLocationFallsBackToDefault) {
    EXPECT_EQ(mapRow("scratch", "!"), 1);
    EXPECT_TRUE(log_.has("external resource object is current not support in this platform"));
    EXPECT_TRUE(flagsOf("scratch") & RESF_EXTERNAL);
    // A static resource without a value gets no [default] instance.
    EXPECT_EQ(findSharedResource("scratch"), nullptr);
}

TEST_F(ResMapTest, NetworkResourcesGiveEveryServerItsOwnInstance) {
    initallInfo4WQNetwork();
    inithostRes4WQNetwork();
    for (const char* res : {"wqnsd", "wq_network"}) {
        const sharedResource* r = findSharedResource(res);
        ASSERT_NE(r, nullptr) << res;
        EXPECT_EQ(r->nInstances, 4);
        EXPECT_STREQ(r->instances[0]->value, "-");
    }
    // A master candidate refuses maps of them.
    roqSettingsForTest_().masterCandidate = 1;
    EXPECT_EQ(mapRow("wqnsd", "[hosta]"), 1);
    roqSettingsForTest_().masterCandidate = 0;
}

TEST_F(ResMapTest, SectionReader) {
    struct Case {
        const char* text;
        int rc;
        const char* instances;  // of lic, joined by "|"
    } cases[] = {
        {"End ResourceMap\n", -1, ""},
        {"RESOURCENAME LOCATION\nEnd ResourceMap\n", 0, ""},
        {"RESOURCENAME LOCATION\nlic (5@[hosta hostb] 7@[hostc])\nEnd ResourceMap\n", 0,
         "5:hosta hostb|7:hostc"},
        {"# comment\nLOCATION RESOURCENAME\n(1@[hosta]) lic\nEnd ResourceMap\n", 0, "1:hosta"},
        {"RESOURCENAME LOCATION\nlic\nlic 2@[hostd]\nEnd ResourceMap\n", 0, "2:hostd"},
        {"RESOURCENAME LOCATION\nnosuch 1@[hosta]\nlic 3@[hostb]\nEnd ResourceMap\n", 0, "3:hostb"},
        {"RESOURCENAME LOCATION\nlic 4@[hosta]\n", 0, "4:hosta"},
        {"RESOURCENAME\nlic\nEnd ResourceMap\n", -1, ""},
        {"RESOURCENAME LOCATION OTHER\nlic 1@[hosta] x\nEnd ResourceMap\n", -1, ""},
        {"RESOURCENAME = lic\nEnd ResourceMap\n", -1, ""},
        {"", -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        resetSharedResources_();
        EXPECT_EQ(read(doresourcemap, c.text), c.rc);
        std::string joined;
        for (const std::string& s : instances("lic"))
            joined += (joined.empty() ? "" : "|") + s;
        EXPECT_EQ(joined, c.instances);
    }
    EXPECT_TRUE(log_.has("Empty resourceMap, no keywords or resources defined."));
    EXPECT_TRUE(log_.has("values do not match keys for resourceMap section, ignoring line"));
    EXPECT_TRUE(log_.has("horizontal resource section not implemented yet"));
    EXPECT_TRUE(log_.has("keyword line format error for section resource, ignoring section"));
}

TEST_F(ResMapTest, HostListParserReportsKindAndTypeUse) {
    struct Case {
        const char* text;
        int count;
        int kind;
        int typeOrModel;
    } cases[] = {
        {"hosta hostb", 2, -1, 0}, {"all", 4, 1, 0},     {"others", 4, 1, 0},
        {"default", 4, 2, 0},      {"LINUX", 2, -1, 1},  {"PC", 1, -1, 1},
        {"all hosta", 4, 1, 0},    {"nosuch", 0, -1, 0}, {"", 0, -1, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        int count = -5, kind = -5, typeOrModel = 0;
        hostNode** hosts = parseHostList4Resource(nullptr, c.text, "lic", "f", 1, "", &count, &kind,
                                                  0, &typeOrModel);
        EXPECT_EQ(count, c.count);
        EXPECT_EQ(kind, c.kind);
        EXPECT_EQ(typeOrModel, c.typeOrModel);
        EXPECT_EQ(hosts == nullptr, c.count == 0);
    }
}

}  // namespace
