// The library's reader of a shared file: whole files, each section reader,
// the lines it refuses with their messages, "#include" files, and a second
// reading that replaces the first.
#include "base/roq/conf/libshared.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/roq/conf/confsection.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/testsupport/sharedfixture.h"
#include "util/errors.h"

namespace {

const char kTypes[] = "Begin HostType\nTYPENAME\nNTX64\n2fast\nEnd HostType\n";
const char kModels[] =
    "Begin HostModel\nMODELNAME CPUFACTOR ARCHITECTURE\nX64 60 (EM64T_2400 EM64T_3000)\n"
    "SLOW 10 ()\nEnd HostModel\n";
const char kResources[] =
    "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
    "fs Boolean - - (File server)\nlic Numeric - N (Licences)\n"
    "scratch Numeric 60 Y (Scratch)\nEnd Resource\n";
const char kClusters[] =
    "Begin Cluster\nCLUSTERNAME SERVERS\nalpha (roqhost alpha1)\nbeta -\n"
    "End Cluster\n";

class LibShared : public testutil::SharedFileFixture {
  protected:
    void TearDown() override {
        nqlib::resetLibShared_();
        SharedFileFixture::TearDown();
    }
    nqSharedConfig* read(const std::string& text) {
        return nq_readshared(write("nqx.shared", text).c_str());
    }
    static int row(const char* name) { return nqlib::resNameIndex(name); }
    static const resourceDef& def(const char* name) {
        return nqlib::sharedRecord()->resTable[nqlib::resNameIndex(name)];
    }
    // Runs one section reader over text (the lines after the Begin line).
    bool section(bool (*reader)(FILE*, int*, const char*, int), const std::string& text) {
        return SharedFileFixture::section(reader, text);
    }
};

}  // namespace

TEST_F(LibShared, ReadsEverySectionOfAFile) {
    nqSharedConfig* conf = read(std::string(kTypes) + kModels + kResources + kClusters);
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(nqerrno, NQE_NO_ERR);
    sharedInfo* info = conf->info;
    // No seeded rows; a type beginning with a digit is the library's to keep.
    ASSERT_EQ(info->nTypes, 2);
    EXPECT_STREQ(info->hostTypes[0], "NTX64");
    EXPECT_STREQ(info->hostTypes[1], "2fast");
    // Two architectures make two models of one name; none leaves it empty.
    ASSERT_EQ(info->nModels, 3);
    EXPECT_STREQ(info->hostModels[0], "X64");
    EXPECT_STREQ(info->hostArchs[0], "EM64T_2400");
    EXPECT_STREQ(info->hostModels[1], "X64");
    EXPECT_STREQ(info->hostArchs[1], "EM64T_3000");
    EXPECT_STREQ(info->hostArchs[2], "");
    EXPECT_FLOAT_EQ(info->cpuFactor[2], 10.0f);
    // Built-in rows first, then the file's; one site index.
    EXPECT_EQ(row("r15s"), 0);
    EXPECT_EQ(info->numIndx, 11 + 1);
    EXPECT_EQ(info->numUsrIndx, 1);
    EXPECT_EQ(def("fs").flags, RESF_HOSTBASED | RESF_NON_CONSUMABLE);
    EXPECT_EQ(def("lic").orderType, RES_DECR);
    EXPECT_EQ(def("lic").flags, RESF_HOSTBASED | RESF_RELEASE);
    EXPECT_EQ(def("scratch").flags, RESF_HOSTBASED | RESF_DYNAMIC | RESF_RELEASE);
    EXPECT_EQ(def("scratch").interval, 60);
    EXPECT_STREQ(def("scratch").description, "Scratch");
    ASSERT_EQ(conf->numClusters, 2);
    EXPECT_STREQ(conf->clusterNames[0], "alpha");
    EXPECT_STREQ(conf->servers[0], "roqhost alpha1");
    EXPECT_STREQ(conf->clusterNames[1], "beta");
    EXPECT_EQ(conf->servers[1], nullptr);
    EXPECT_FALSE(log_.has("missing or invalid"));
}

TEST_F(LibShared, MissingSectionsAreReportedAndTheRecordReturned) {
    confCheckResult = 0;
    nqSharedConfig* conf = read(std::string(kTypes) + kModels + kResources);
    ASSERT_NE(conf, nullptr);
    EXPECT_EQ(conf->numClusters, 0);
    EXPECT_TRUE(log_.has("Cluster section missing or invalid"));
    EXPECT_FALSE(log_.has("HostType section missing"));
    // The library keeps no check status of the daemon's.
    EXPECT_EQ(confCheckResult, 0);
    conf = read("");
    ASSERT_NE(conf, nullptr);
    for (const char* s : {"HostModel", "Resource", "HostType"})
        EXPECT_TRUE(log_.has(std::string(s) + " section missing or invalid")) << s;
}

TEST_F(LibShared, NoPathOrNoFileGivesNull) {
    EXPECT_EQ(nq_readshared(nullptr), nullptr);
    EXPECT_EQ(nqerrno, NQE_NO_FILE);
    EXPECT_TRUE(log_.has("nq_readshared: filename is NULL"));
    EXPECT_EQ(nq_readshared(dir_.file("absent").c_str()), nullptr);
    EXPECT_EQ(nqerrno, NQE_NO_FILE);
    EXPECT_TRUE(log_.has("Can't open configuration file <" + dir_.file("absent") + ">"));
}

TEST_F(LibShared, ASecondReadingReplacesTheFirst) {
    nqSharedConfig* first = read(std::string(kTypes) + kModels + kResources + kClusters);
    ASSERT_NE(first, nullptr);
    nqSharedConfig* second = read(
        "Begin HostType\nTYPENAME\nOTHER\nEnd HostType\n"
        "Begin Cluster\nCLUSTERNAME\ngamma\nEnd Cluster\n");
    EXPECT_EQ(second, first);
    ASSERT_EQ(second->info->nTypes, 1);
    EXPECT_STREQ(second->info->hostTypes[0], "OTHER");
    EXPECT_EQ(second->info->nModels, 0);
    EXPECT_EQ(row("scratch"), -1);
    EXPECT_EQ(second->info->numIndx, 11);
    ASSERT_EQ(second->numClusters, 1);
    EXPECT_STREQ(second->clusterNames[0], "gamma");
    EXPECT_EQ(second->servers[0], nullptr);  // no SERVERS column
}

TEST_F(LibShared, SectionsWithTheirRefusals) {
    struct Case {
        const char* name;
        bool (*reader)(FILE*, int*, const char*, int);
        const char* text;
        bool result;
        const char* message;  // null: nothing logged at LOG_ERR
    } cases[] = {
        {"types: end of file first", nqlib::do_HostTypes, "", false,
         "do_HostTypes: section(1): Premature EOF in section hostType"},
        {"types: empty", nqlib::do_HostTypes, "End HostType\n", false, nullptr},
        {"types: horizontal", nqlib::do_HostTypes, "TYPENAME = A\nEnd HostType\n", false,
         "Horizontal HostType section not implemented yet"},
        {"types: bad keyword", nqlib::do_HostTypes, "NAME\nA\nEnd HostType\n", false,
         "keyword line format error for section HostType"},
        {"types: illegal character", nqlib::do_HostTypes, "TYPENAME\nA.B\nEnd HostType\n", true,
         "illegal character (one of"},
        {"types: duplicate", nqlib::do_HostTypes, "TYPENAME\nA\nA\nEnd HostType\n", true,
         "host type A multiply defined"},
        {"types: end of file in rows", nqlib::do_HostTypes, "TYPENAME\nA\n", true,
         "Premature EOF in section hostType"},
        {"models: bad factor", nqlib::do_HostModels,
         "MODELNAME CPUFACTOR\nM x\nN 0\nEnd HostModel\n", true, "Bad cpuFactor for host model M"},
        {"models: value count", nqlib::do_HostModels, "MODELNAME CPUFACTOR\nM 1 2\nEnd HostModel\n",
         true, "values do not match keys for section hostmodel"},
        {"models: duplicate architecture", nqlib::do_HostModels,
         "MODELNAME CPUFACTOR ARCHITECTURE\nM 1 (a)\nN 2 (a)\nEnd HostModel\n", true,
         "Duplicate host architecture type found"},
        {"models: no name column", nqlib::do_HostModels, "CPUFACTOR\n1\nEnd HostModel\n", false,
         "keyword line format error for section hostmodel"},
        {"resources: too long", nqlib::do_Resources,
         "RESOURCENAME TYPE\nabcdefghijabcdefghijabcdefghijabcdefghi Boolean\nEnd Resource\n", true,
         "too long in section resource"},
        {"resources: reserved", nqlib::do_Resources, "RESOURCENAME\nswap\nEnd Resource\n", true,
         "Resource name swap reserved or previously defined"},
        {"resources: a built-in dynamic resource", nqlib::do_Resources,
         "RESOURCENAME\nr1m\nEnd Resource\n", true, "Resource name r1m reserved"},
        {"resources: leading digit", nqlib::do_Resources, "RESOURCENAME\n9lives\nEnd Resource\n",
         true, "begun with a digit is illegal"},
        {"resources: bad type", nqlib::do_Resources, "RESOURCENAME TYPE\nq Float\nEnd Resource\n",
         true, "resource type <Float> for resource"},
        {"resources: bad interval", nqlib::do_Resources,
         "RESOURCENAME TYPE INTERVAL INCREASING\nq Numeric 0 Y\nEnd Resource\n", true,
         "INTERVAL <0> for resource <q> should be a integer greater than 0"},
        {"resources: numeric without increasing", nqlib::do_Resources,
         "RESOURCENAME TYPE\nq Numeric\nEnd Resource\n", true, "No INCREASING specified"},
        {"resources: release on a string", nqlib::do_Resources,
         "RESOURCENAME TYPE RELEASE\nq String Y\nEnd Resource\n", true,
         "RELEASE cannot be defined for resource <q>"},
        {"resources: bad consumable", nqlib::do_Resources,
         "RESOURCENAME TYPE INCREASING CONSUMABLE\nq Numeric Y maybe\nEnd Resource\n", true,
         "CONSUMABLE defined for resource <q> should be"},
        {"resources: no name column", nqlib::do_Resources, "TYPE\nBoolean\nEnd Resource\n", false,
         "keyword line format error for section resource"},
        {"clusters: no name column", nqlib::do_Clusters, "SERVERS\n(a)\nEnd Cluster\n", false,
         "key CLUSTERNAME is missing in section cluster"},
        {"clusters: duplicate", nqlib::do_Clusters, "CLUSTERNAME\nc\nc\nEnd Cluster\n", true,
         "Ignoring duplicate cluster c"},
        {"clusters: end of file", nqlib::do_Clusters, "CLUSTERNAME\nc\n", false,
         "Premature EOF in section cluster"},
        {"index: empty", nqlib::do_Index, "End NewIndex\n", false, nullptr},
        {"index: not dynamic", nqlib::do_Index,
         "NAME INTERVAL INCREASING DESCRIPTION\nmaxmem 30 Y ()\nEnd NewIndex\n", true,
         "Name maxmem is not a dynamic resource"},
        {"index: key missing", nqlib::do_Index, "NAME INTERVAL\nx 30\nEnd NewIndex\n", false,
         "keyword line format error for section newindex"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(nqlib::initResTable(), 0);
        testutil::LogCapture log;
        EXPECT_EQ(section(c.reader, c.text), c.result);
        std::vector<std::string> errors = log.messagesUpTo(LOG_ERR);
        if (c.message == nullptr) {
            EXPECT_TRUE(errors.empty()) << errors.front();
        } else {
            EXPECT_TRUE(log.has(c.message)) << (errors.empty() ? "(nothing)" : errors.front());
        }
        nqlib::resetLibShared_();
    }
}

TEST_F(LibShared, ResourceFlagsAndTypes) {
    ASSERT_EQ(nqlib::initResTable(), 0);
    const int indices = nqlib::sharedRecord()->numIndx;
    EXPECT_TRUE(section(nqlib::do_Resources,
                        "RESOURCENAME TYPE INTERVAL INCREASING RELEASE CONSUMABLE\n"
                        "kept Numeric - Y N Y\nfree Numeric 30 N Y N\nbang ! - - - -\n"
                        "label String - - - -\nEnd Resource\n"));
    EXPECT_EQ(def("kept").flags, RESF_HOSTBASED);
    EXPECT_EQ(def("kept").orderType, RES_INCR);
    EXPECT_EQ(def("free").flags,
              RESF_HOSTBASED | RESF_DYNAMIC | RESF_RELEASE | RESF_NON_CONSUMABLE);
    EXPECT_EQ(def("bang").valueType, 4);
    EXPECT_EQ(def("label").valueType, RES_STRING);
    EXPECT_EQ(def("label").flags, RESF_HOSTBASED | RESF_NON_CONSUMABLE);
    EXPECT_EQ(nqlib::sharedRecord()->numIndx, indices + 1);
    for (const auto& t : std::vector<std::pair<const char*, int>>{
             {"boolean", 0}, {"NUMERIC", 1}, {"String", 2}, {"!", 4}, {"float", -1}, {nullptr, -1}})
        EXPECT_EQ(nqlib::valueTypeOf(t.first), t.second) << (t.first ? t.first : "null");
}

TEST_F(LibShared, NewIndexVerticalHorizontalAndRedefined) {
    ASSERT_EQ(nqlib::initResTable(), 0);
    sharedInfo* info = nqlib::sharedRecord();
    const int rows = info->nRes;
    EXPECT_TRUE(section(nqlib::do_Index,
                        "NAME INTERVAL INCREASING DESCRIPTION\n1st 30 y (First)\nEnd NewIndex\n"));
    EXPECT_TRUE(section(nqlib::do_Index,
                        "NAME = horiz\nINTERVAL = 15\nINCREASING = n\nDESCRIPTION = (Across)\n"
                        "End NewIndex\n"));
    ASSERT_EQ(info->nRes, rows + 2);
    EXPECT_EQ(def("1st").interval, 30);
    EXPECT_EQ(def("1st").orderType, RES_INCR);
    EXPECT_EQ(def("horiz").orderType, RES_DECR);
    EXPECT_EQ(def("horiz").flags, RESF_DYNAMIC | RESF_HOSTBASED);
    EXPECT_EQ(info->numUsrIndx, 2);
    // A dynamic resource is redefined in place.
    EXPECT_TRUE(section(nqlib::do_Index,
                        "NAME INTERVAL INCREASING DESCRIPTION\nhoriz 45 y ()\nEnd NewIndex\n"));
    EXPECT_EQ(info->nRes, rows + 2);
    EXPECT_EQ(def("horiz").interval, 45);
    EXPECT_TRUE(log_.has("Name horiz reserved or previously defined; overriding"));
}

TEST_F(LibShared, TablesGrowAndStopAtTheirLimits) {
    ASSERT_EQ(nqlib::initResTable(), 0);
    std::string resources = "RESOURCENAME\n";
    for (int i = 0; i < 1100; i++)
        resources += "r" + std::to_string(i) + "x\n";
    EXPECT_TRUE(section(nqlib::do_Resources, resources + "End Resource\n"));
    EXPECT_EQ(row("r1099x"), nqlib::sharedRecord()->nRes - 1);
    std::string types = "TYPENAME\n";
    for (int i = 0; i < 130; i++)
        types += "T" + std::to_string(i) + "\n";
    EXPECT_TRUE(section(nqlib::do_HostTypes, types + "End HostType\n"));
    EXPECT_EQ(nqlib::sharedRecord()->nTypes, NQ_MAX_TYPES);
    EXPECT_TRUE(log_.has("You can only define up to 128 host types; host type T128 ignored"));
}

TEST_F(LibShared, IncludedFiles) {
    std::string inc = write("more.shared", kClusters);
    std::string broken = write("broken.shared", "Begin HostType\nTYPENAME\nX\n");
    nqSharedConfig* conf =
        read("#include \"" + inc + "\"\n#include \"" + broken + "\"\n#include \"" +
             dir_.file("absent") + "\"\n" + kTypes + kModels + kResources);
    ASSERT_NE(conf, nullptr);
    // The included Cluster section counts as found.
    EXPECT_EQ(conf->numClusters, 2);
    EXPECT_FALSE(log_.has("Cluster section missing"));
    // An included file with an unclosed section is passed over.
    EXPECT_TRUE(log_.has("Section HostType incomplete in include file."));
    EXPECT_EQ(conf->info->nTypes, 2);
    EXPECT_FALSE(log_.has("Cannot open included configuration file"));
    int hm = 0, res = 0, cl = 0, ht = 0;
    EXPECT_EQ(
        nq_readIncludeshared("nqx.shared", 3, dir_.file("absent").c_str(), &hm, &res, &cl, &ht), 0);
    EXPECT_EQ(nqerrno, NQE_NO_FILE);
    EXPECT_TRUE(log_.has("nqx.shared around line 3: Cannot open included configuration file"));
}

TEST_F(LibShared, PredefinedExternalResources) {
    setNq(NQP_ZEB_PREDEFINED_RESOURCES, "tlu SETNPROCS");
    nqSharedConfig* conf =
        read(std::string(kTypes) +
             "Begin Resource\nRESOURCENAME TYPE\ntlu Boolean\nsetnprocs Numeric\nEnd Resource\n");
    ASSERT_NE(conf, nullptr);
    EXPECT_TRUE(log_.has("Predefined external resource <tlu> cannot be overridden"));
    // setnprocs is never protected: the row goes on to its own checks.
    EXPECT_FALSE(log_.has("Predefined external resource <setnprocs>"));
    // nprocs, ncores and nthreads are on from the start; tlu was switched on.
    for (const char* name : {"tlu", "nprocs", "ncores", "nthreads"})
        EXPECT_GE(row(name), 0) << name;
    EXPECT_EQ(row("llu"), -1);
}
