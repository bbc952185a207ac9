// The Resource and NewIndex sections: the rules of a resource row, the
// refused names, the redeclared built-ins, the load indices they add, and
// the NewIndex forms that define and redefine indices.
#include "base/roq/conf/resourcesect.h"

#include <gtest/gtest.h>

#include <string>

#include "base/roq/conf/testsupport/sharedfixture.h"

using testutil::SharedFileFixture;

namespace {

const char kKeys[] = "RESOURCENAME TYPE INTERVAL INCREASING RELEASE CONSUMABLE DESCRIPTION\n";

struct ResourceSection : SharedFileFixture {
    // Reads one Resource section holding the row (its columns as kKeys).
    bool row(const std::string& line) {
        return section(doresources, std::string(kKeys) + line + "\nEnd Resource\n");
    }
    const resourceDef* find(const char* name) {
        int i = findResTableNo(name);
        return i < 0 ? nullptr : &allInfo.resTable[i];
    }
};

using NewIndexSection = ResourceSection;

}  // namespace

TEST_F(ResourceSection, AcceptedRows) {
    const int H = RESF_HOSTBASED, D = RESF_DYNAMIC, R = RESF_RELEASE, NC = RESF_NON_CONSUMABLE,
              U = RESF_USER_INDEX;
    struct Case {
        const char* line;
        const char* name;
        int valueType, orderType, flags, interval;
        bool warns;
    } cases[] = {
        {"fs Boolean - - - - (File server)", "fs", RES_BOOLEAN, RES_NA, H | NC | U, 0, false},
        {"notype - - - - - (no type)", "notype", RES_BOOLEAN, RES_NA, H | NC | U, 0, false},
        {"os String - - - - (os)", "os", RES_STRING, RES_NA, H | NC | U, 0, false},
        {"bigmem Numeric - Y - - (big)", "bigmem", RES_NUMERIC, RES_INCR, H | R | U, 0, false},
        {"lic numeric - n n N (licences)", "lic", RES_NUMERIC, RES_DECR, H | NC | U, 0, false},
        {"tag Boolean - Y - - (tag)", "tag", RES_BOOLEAN, RES_NA, H | NC | U, 0, true},
        {"Slots Boolean - - - - (capital S)", "Slots", RES_BOOLEAN, RES_NA, H | NC | U, 0, false},
        {"scratch Numeric 30 N - - (scratch)", "scratch", RES_NUMERIC, RES_DECR, H | D | R | U, 30,
         false},
        {"a2345678901234567890123456789012345678 Boolean - - - - (38)",
         "a2345678901234567890123456789012345678", RES_BOOLEAN, RES_NA, H | NC | U, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        confCheckResult = 0;
        int before = allInfo.nRes;
        EXPECT_TRUE(row(c.line));
        EXPECT_EQ(allInfo.nRes, before + 1);
        const resourceDef* d = find(c.name);
        ASSERT_NE(d, nullptr);
        EXPECT_EQ(d->valueType, c.valueType);
        EXPECT_EQ(d->orderType, c.orderType);
        EXPECT_EQ(d->flags, c.flags);
        EXPECT_EQ(d->interval, c.interval);
        EXPECT_EQ(confCheckResult, c.warns ? -2 : 0);
    }
    EXPECT_TRUE(
        log_.has("INCREASING <Y> is not used by the resource <tag> with type <BOOLEAN>; "
                 "ignoring INCREASING"));
    EXPECT_STREQ(find("fs")->description, "File server");
}

TEST_F(ResourceSection, RefusedRowsLeaveNothing) {
    struct Case {
        const char* line;
        const char* message;
        int level;
    } cases[] = {
        {"a23456789012345678901234567890123456789 Boolean - - - - (39)",
         "too long in section resource. Should be less than 39 characters", LOG_ERR},
        {"nprocs Numeric - N - - (x)", "Predefined external resource <nprocs> cannot be overridden",
         LOG_WARNING},
        {"slots Numeric - N - - (x)", "Batch built-in resource <slots> cannot be defined",
         LOG_WARNING},
        {"maxslots Numeric - N - - (x)", "Batch built-in resource <maxslots>", LOG_WARNING},
        {"login Boolean - - - - (x)", "Resource name login reserved or previously defined",
         LOG_ERR},
        {"wqnsd Boolean - - - - (x)", "Built-in resource wqnsd can't be overrided", LOG_ERR},
        {"ncpus Numeric - N - - (x)", "Resource name ncpus reserved or previously defined",
         LOG_ERR},
        {"a.b Boolean - - - - (x)",
         "illegal character (one of ,.!-=+*/[]@:&|{}'`\"): in resource "
         "name:a.b",
         LOG_ERR},
        {"1abc Boolean - - - - (x)", "Resource name <1abc> begun with a digit is illegal", LOG_ERR},
        {"t1 Float - - - - (x)", "resource type <Float> for resource <t1> is not valid", LOG_ERR},
        {"t2 Numeric 0 N - - (x)", "INTERVAL <0> for resource <t2> should be a integer", LOG_ERR},
        {"t3 Numeric abc N - - (x)", "INTERVAL <abc> for resource <t3>", LOG_ERR},
        {"t4 Numeric - - - - (x)", "No INCREASING specified for a numeric resource <t4>", LOG_ERR},
        {"t5 Numeric - maybe - - (x)", "INCREASING <maybe> for resource <t5> is not valid",
         LOG_ERR},
        {"t6 Boolean - - Y - (x)", "RELEASE cannot be defined for resource <t6>", LOG_ERR},
        {"t7 Numeric - N x - (x)", "RELEASE defined for resource <t7> should be 'Y'", LOG_ERR},
        {"t8 String - - - N (x)", "CONSUMABLE cannot be defined for resource <t8>", LOG_ERR},
        {"t9 Numeric - N - x (x)", "CONSUMABLE defined for resource <t9> should be 'Y'", LOG_ERR},
        {"t10 Boolean - -", "values do not match keys for section resource", LOG_ERR},
    };
    int before = allInfo.nRes;
    int indices = allInfo.numIndx;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        confCheckResult = 0;
        EXPECT_TRUE(row(c.line));
        EXPECT_EQ(confCheckResult, -2);
        EXPECT_EQ(allInfo.nRes, before);
        EXPECT_TRUE(log_.has(c.message));
        EXPECT_EQ(log_.levelOf(c.message), c.level);
    }
    EXPECT_EQ(allInfo.numIndx, indices);
    // The slot a refused row used is taken by the next row.
    EXPECT_TRUE(row("after Boolean - - - - (after)"));
    EXPECT_EQ(findResTableNo("after"), before);
}

TEST_F(ResourceSection, NumericWithIntervalBecomesALoadIndex) {
    EXPECT_TRUE(section(doresources, std::string(kKeys) + "first Numeric 30 N - - (first)\n"
                                                          "second Numeric 15 Y - - (second)\n"
                                                          "static Numeric - Y - - (static)\n"
                                                          "End Resource\n"));
    EXPECT_EQ(allInfo.numUsrIndx, 2);
    EXPECT_EQ(allInfo.numIndx, NBUILTINDEX + 2);
    ASSERT_NE(liTable[NBUILTINDEX].name, nullptr);
    EXPECT_STREQ(liTable[NBUILTINDEX].name, "first");
    EXPECT_EQ(liTable[NBUILTINDEX].increasing, 0);
    EXPECT_STREQ(liTable[NBUILTINDEX + 1].name, "second");
    EXPECT_EQ(liTable[NBUILTINDEX + 1].increasing, 1);
}

TEST_F(ResourceSection, BuiltInDynamicRedeclared) {
    const int mem = findResTableNo("mem");  // Numeric, decreasing
    const int r15s = findResTableNo("r15s");
    ASSERT_GE(mem, 0);
    int before = allInfo.nRes;

    EXPECT_TRUE(row("mem Numeric - Y - - (memory)"));  // other direction
    EXPECT_TRUE(
        log_.has("Built-in resource mem can't be overrided with different type or "
                 "increasing"));
    EXPECT_NE(allInfo.resTable[mem].flags & RESF_BUILTIN, 0);
    EXPECT_TRUE(row("mem String - - - - (memory)"));  // other type
    EXPECT_NE(allInfo.resTable[mem].flags & RESF_BUILTIN, 0);

    confCheckResult = 0;
    EXPECT_TRUE(row("mem Numeric - N - - (memory)"));
    EXPECT_EQ(allInfo.resTable[mem].flags & RESF_BUILTIN, 0);
    EXPECT_EQ(allInfo.resTable[mem].orderType, RES_DECR);
    EXPECT_EQ(confCheckResult, 0);
    EXPECT_EQ(allInfo.nRes, before);

    // Without an INCREASING column the redeclaration reads as not "N": an
    // increasing built-in matches, a decreasing one does not.
    EXPECT_TRUE(section(doresources,
                        "RESOURCENAME TYPE DESCRIPTION\nr15s Numeric (queue)\nEnd Resource\n"));
    EXPECT_EQ(allInfo.resTable[r15s].flags & RESF_BUILTIN, 0);
    int tmp = findResTableNo("tmp");
    EXPECT_TRUE(
        section(doresources, "RESOURCENAME TYPE DESCRIPTION\ntmp Numeric (space)\nEnd Resource\n"));
    EXPECT_NE(allInfo.resTable[tmp].flags & RESF_BUILTIN, 0);
    EXPECT_EQ(allInfo.nRes, before);
}

TEST_F(ResourceSection, ExternalObjectType) {
    confCheckResult = 0;
    EXPECT_TRUE(row("ext ! 10 Y Y N (whatever)"));
    const resourceDef* d = find("ext");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->valueType, RES_STRING);
    EXPECT_EQ(d->interval, 60);
    EXPECT_EQ(d->flags & (RESF_EXTERNAL | RESF_DYNAMIC), RESF_EXTERNAL | RESF_DYNAMIC);
    EXPECT_STREQ(d->description, "Fail to get external defined value, set to default");
    EXPECT_EQ(confCheckResult, -2);
    EXPECT_TRUE(
        log_.has("getExtResourcesDef: section around line 3: external resource object is "
                 "current not support in this platform"));
}

TEST_F(ResourceSection, SectionFaults) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"RESOURCENAME TYPE\nfs Boolean\nEnd Resource\n",
         "keyword line without RESOURCENAME or DESCRIPTION"},
        {"RESOURCENAME SIZE DESCRIPTION\nfs 1 (x)\nEnd Resource\n",
         "keyword line format error for section resource"},
        {"RESOURCENAME = fs\nEnd Resource\n", "horizontal resource section not implemented yet"},
        {"", "Premature EOF in section resource"},
        {"RESOURCENAME DESCRIPTION\nfs (x)\n", "Premature EOF in section resource"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        confCheckResult = 0;
        EXPECT_FALSE(section(doresources, c.text));
        EXPECT_EQ(confCheckResult, -2);
        EXPECT_TRUE(log_.has(c.message));
    }
    confCheckResult = 0;
    EXPECT_FALSE(section(doresources, "End Resource\n"));  // empty: no message
    EXPECT_EQ(confCheckResult, 0);
}

TEST_F(ResourceSection, TableGrowsPastItsSize) {
    std::string text = kKeys;
    int wanted = resTableSize - allInfo.nRes + 5;
    for (int i = 0; i < wanted; i++)
        text += "r" + std::to_string(i) + " Boolean - - - - (x)\n";
    text += "End Resource\n";
    int size = resTableSize;
    EXPECT_TRUE(section(doresources, text));
    EXPECT_GT(resTableSize, size);
    EXPECT_GE(findResTableNo(("r" + std::to_string(wanted - 1)).c_str()), 0);
}

TEST_F(NewIndexSection, DefinesSiteIndices) {
    confCheckResult = 0;
    setEroqNeeded(0);
    std::string name39(39, 'n');
    EXPECT_TRUE(section(doindex,
                        "INTERVAL INCREASING DESCRIPTION NAME\n"
                        "30 y (site load) load1\n"
                        "60 n (free) free1\n" +
                            std::string("15 y (long) ") + name39 + "\n" + "15 y (too long) " +
                            name39 +
                            "x\n"
                            "End NewIndex\n"));
    EXPECT_EQ(eroqNeeded, 1);
    EXPECT_EQ(allInfo.numUsrIndx, 3);
    EXPECT_EQ(allInfo.numIndx, NBUILTINDEX + 3);
    const resourceDef* d = find("load1");
    ASSERT_NE(d, nullptr);
    EXPECT_EQ(d->flags, RESF_DYNAMIC | RESF_HOSTBASED);
    EXPECT_EQ(d->valueType, RES_NUMERIC);
    EXPECT_EQ(d->orderType, RES_INCR);
    EXPECT_EQ(d->interval, 30);
    EXPECT_STREQ(d->description, "site load");
    EXPECT_EQ(find("free1")->orderType, RES_DECR);
    EXPECT_NE(find(name39.c_str()), nullptr);
    EXPECT_STREQ(liTable[NBUILTINDEX].name, "load1");
    EXPECT_EQ(liTable[NBUILTINDEX].increasing, 1);
    EXPECT_STREQ(liTable[NBUILTINDEX + 1].name, "free1");
    EXPECT_EQ(liTable[NBUILTINDEX + 1].increasing, 0);
    EXPECT_EQ(confCheckResult, -2);
    EXPECT_TRUE(log_.has("is too long (maximum is 39 chars); ignoring index"));
}

TEST_F(NewIndexSection, RedefinesABuiltInIndex) {
    int r1m = findResTableNo("r1m");
    int before = allInfo.nRes;
    ASSERT_EQ(liTable[R1M].increasing, 1);
    confCheckResult = 0;
    EXPECT_TRUE(section(doindex,
                        "NAME INTERVAL INCREASING DESCRIPTION\n"
                        "r1m 45 n (new meaning)\n"
                        "End NewIndex\n"));
    EXPECT_EQ(allInfo.nRes, before);
    EXPECT_EQ(allInfo.numUsrIndx, 0);
    const resourceDef& d = allInfo.resTable[r1m];
    EXPECT_EQ(d.interval, 45);
    EXPECT_EQ(d.orderType, RES_DECR);
    EXPECT_EQ(d.flags, RESF_DYNAMIC | RESF_HOSTBASED);
    EXPECT_STREQ(d.description, "new meaning");
    EXPECT_EQ(liTable[R1M].increasing, 0);
    EXPECT_EQ(confCheckResult, -2);
    EXPECT_TRUE(log_.has("setIndex(): section(3): Name <r1m> reserved or previously defined;"));
    EXPECT_EQ(eroqNeeded, 1);

    // No longer built-in: a second redefinition is refused.
    EXPECT_TRUE(section(doindex,
                        "NAME INTERVAL INCREASING DESCRIPTION\nr1m 5 y (again)\n"
                        "End NewIndex\n"));
    EXPECT_EQ(allInfo.resTable[r1m].interval, 45);
    EXPECT_TRUE(log_.has("Name <r1m> reserved or previously defined;ignoring"));
}

TEST_F(NewIndexSection, RefusedNames) {
    struct Case {
        const char* name;
        const char* message;
    } cases[] = {
        {"ncpus", "Name <ncpus> is not a dynamic resource; ignored"},
        {"bad.name", "illegal character (one of"},
        {"9lives", "Index name <9lives> begun with a digit is illegal; ignored"},
    };
    int before = allInfo.nRes;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        confCheckResult = 0;
        EXPECT_TRUE(section(doindex, std::string("NAME INTERVAL INCREASING DESCRIPTION\n") +
                                         c.name + " 5 y (x)\nEnd NewIndex\n"));
        EXPECT_EQ(confCheckResult, -2);
        EXPECT_TRUE(log_.has(c.message));
    }
    EXPECT_EQ(allInfo.nRes, before);
}

TEST_F(NewIndexSection, HorizontalForm) {
    EXPECT_TRUE(section(doindex,
                        "NAME = hz1\nINTERVAL = 20\nINCREASING = y\n"
                        "DESCRIPTION = (horizontal)\nEnd NewIndex\n"));
    ASSERT_NE(find("hz1"), nullptr);
    EXPECT_EQ(find("hz1")->interval, 20);

    // One of the four keys missing: nothing is defined.
    int before = allInfo.nRes;
    EXPECT_TRUE(section(doindex, "NAME = hz2\nINTERVAL = 20\nINCREASING = y\nEnd NewIndex\n"));
    EXPECT_EQ(find("hz2"), nullptr);
    EXPECT_EQ(allInfo.nRes, before);
}

TEST_F(NewIndexSection, SectionFaultsStillCountAsRead) {
    struct Case {
        const char* text;
        const char* message;
    } cases[] = {
        {"", "Premature EOF"},
        {"End NewIndex\n", "empty section"},
        {"NAME INTERVAL INCREASING\nx 1 y\nEnd NewIndex\n",
         "keyword line format error for section newindex"},
        {"NAME INTERVAL INCREASING DESCRIPTION\nx 1 y\nEnd NewIndex\n",
         "values do not match keys for section newindex"},
        {"NAME INTERVAL INCREASING DESCRIPTION\nlate 1 y (x)\n", "Premature EOF"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        confCheckResult = 0;
        EXPECT_TRUE(section(doindex, c.text));
        EXPECT_EQ(confCheckResult, -2);
        EXPECT_TRUE(log_.has(c.message));
    }
}

TEST_F(NewIndexSection, LoadIndexTableGrows) {
    std::string text = "NAME INTERVAL INCREASING DESCRIPTION\n";
    int size = liTableSize;
    for (int i = 0; i < size; i++)
        text += "idx" + std::to_string(i) + " 15 y (x)\n";
    text += "End NewIndex\n";
    EXPECT_TRUE(section(doindex, text));
    EXPECT_GT(liTableSize, size);
    EXPECT_EQ(allInfo.numUsrIndx, size);
    EXPECT_STREQ(liTable[NBUILTINDEX + size - 1].name, ("idx" + std::to_string(size - 1)).c_str());
    EXPECT_STREQ(liTable[MEM].name, "MEM");  // the built-ins stay
}
