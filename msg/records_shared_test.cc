// The shared-configuration records: name tables, resource definitions and
// the shared configuration with its version gate.
#include "msg/records_shared.h"

#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "msg/testsupport/xdrtest.h"
#include "msg/xdrutil.h"

using xdrtest::Bytes;
using xdrtest::Wire;

namespace {

struct Tables {
    char res0[8] = "gpu", res1[8] = "fs";
    char t0[8] = "LINUX";
    char m0[8] = "X86", m1[8] = "ARM";
    char* resNames[2] = {res0, res1};
    shortInfo info;
    Tables() {
        memset(&info, 0, sizeof(info));
        info.nRes = 2;
        info.resName = resNames;
        info.nTypes = 1;
        info.hostTypes[0] = t0;
        info.nModels = 2;
        info.hostModels[0] = m0;
        info.hostModels[1] = m1;
        info.cpuFactors[0] = 1.5f;
        info.cpuFactors[1] = 2.0f;
    }
};

const Bytes kTablesWire =
    Wire().w(2).w(1).w(2).s("gpu").s("fs").s("LINUX").s("X86").s("ARM").f(1.5f).f(2.0f).bytes();

// A shared configuration with one resource and two models.
std::unique_ptr<sharedInfo> sampleShared() {
    auto info = std::make_unique<sharedInfo>();
    memset(info.get(), 0, sizeof(sharedInfo));
    static resourceDef def;
    memset(&def, 0, sizeof(def));
    strcpy(def.name, "r15s");
    strcpy(def.description, "15-second CPU run queue length");
    def.valueType = 1;
    def.orderType = 0;
    def.flags = 0x47;
    def.interval = 15;
    info->nRes = 1;
    info->resTable = &def;
    info->nTypes = 1;
    strcpy(info->hostTypes[0], "LINUX");
    info->nModels = 2;
    strcpy(info->hostModels[0], "X86");
    strcpy(info->hostModels[1], "ARM");
    strcpy(info->hostArchs[0], "x86_64");
    strcpy(info->hostArchs[1], "aarch64");
    info->modelRefs[0] = 3;
    info->modelRefs[1] = 0;
    info->cpuFactor[0] = 1.0f;
    info->cpuFactor[1] = 0.5f;
    info->numIndx = 11;
    info->numUsrIndx = 0;
    return info;
}

Bytes resourceDefWire() {
    return Wire().s("r15s").s("15-second CPU run queue length").w(1).w(0).w(0x47).w(15).bytes();
}

}  // namespace

TEST(ShortInfo, GoldenBytesAndRoundTrip) {
    Tables t;
    EXPECT_EQ(xdrtest::encode([&](XDR* x) { return xdr_shortInfo(x, &t.info); }), kTablesWire);

    shortInfo d;
    memset(&d, 0, sizeof(d));
    ASSERT_EQ(xdrtest::decode(kTablesWire, [&](XDR* x) { return xdr_shortInfo(x, &d); }), 1);
    EXPECT_STREQ(d.resName[1], "fs");
    EXPECT_STREQ(d.hostTypes[0], "LINUX");
    EXPECT_STREQ(d.hostModels[1], "ARM");
    EXPECT_FLOAT_EQ(d.cpuFactors[0], 1.5f);
    xdrtest::release([&](XDR* x) { return xdr_shortInfo(x, &d); });
    EXPECT_EQ(d.resName, nullptr);
}

TEST(ShortInfo, EachDecodeReplacesTheNameTableBuffer) {
    shortInfo a, b;
    memset(&a, 0, sizeof(a));
    memset(&b, 0, sizeof(b));
    ASSERT_EQ(xdrtest::decode(kTablesWire, [&](XDR* x) { return xdr_shortInfo(x, &a); }), 1);
    ASSERT_EQ(xdrtest::decode(kTablesWire, [&](XDR* x) { return xdr_shortInfo(x, &b); }), 1);
    // The first record's names are gone with the first buffer; freeing it
    // again must not touch the second decode's buffer.
    xdrtest::release([&](XDR* x) { return xdr_shortInfo(x, &a); });
    EXPECT_STREQ(b.resName[0], "gpu");
    // Nor when its pointers hold the current block's address, as they do
    // when the allocator gave the freed address out again for the second
    // decode.
    a.resName = b.resName;
    xdrtest::release([&](XDR* x) { return xdr_shortInfo(x, &a); });
    EXPECT_STREQ(b.resName[0], "gpu");
    xdrtest::release([&](XDR* x) { return xdr_shortInfo(x, &b); });
    EXPECT_EQ(b.resName, nullptr);
    resetSharedRecordsForTest_();
}

TEST(ShortInfo, LimitsOfTheFixedTables) {
    const Bytes cases[] = {
        Wire().w(0).w(129).w(0).bytes(),                        // more types than slots
        Wire().w(0).w(0).w(1027).bytes(),                       // more models than slots
        Wire().w(0).w(0xFFFFFFFF).w(0).bytes(),                 // negative
        Wire().w(0x7FFFFFFF).w(0).w(0).bytes(),                 // huge count, short message
        Wire().w(1).w(0).w(0).s(std::string(40, 'n')).bytes(),  // name without terminator room
        Wire().w(0).w(0).w(1).s("M").bytes(),                   // cpu factor missing
    };
    for (const Bytes& wire : cases) {
        shortInfo d;
        memset(&d, 0, sizeof(d));
        EXPECT_EQ(xdrtest::decode(wire, [&](XDR* x) { return xdr_shortInfo(x, &d); }), 0)
            << xdrtest::hex(wire);
    }
    resetSharedRecordsForTest_();
}

TEST(ResourceDef, GoldenBytes) {
    auto info = sampleShared();
    EXPECT_EQ(xdrtest::encode([&](XDR* x) { return xdr_resourceDef(x, info->resTable); }),
              resourceDefWire());
}

TEST(SharedInfo, GoldenBytesInWireOrder) {
    auto info = sampleShared();
    ZEBHeader h = xdrtest::header(34);
    Bytes def = resourceDefWire();
    Bytes expected = Wire()
                         .w(1)
                         .w(static_cast<uint32_t>(def.size() + 4))
                         .raw(def)
                         .w(1)
                         .s("LINUX")
                         .w(2)
                         .s("X86")
                         .s("ARM")
                         .w(0)   // numUsrIndx
                         .w(11)  // numIndx
                         .f(1.0f)
                         .f(0.5f)
                         .s("x86_64")
                         .s("aarch64")
                         .w(3)
                         .w(0)
                         .bytes();
    EXPECT_EQ(xdrtest::encode([&](XDR* x) { return xdr_sharedInfo(x, info.get(), &h); }), expected);
}

TEST(SharedInfo, VersionGateOfArchitecturesAndModelReferences) {
    auto info = sampleShared();
    ZEBHeader h34 = xdrtest::header(34);
    Bytes full = xdrtest::encode([&](XDR* x) { return xdr_sharedInfo(x, info.get(), &h34); });
    // What a version-7 peer sends: everything up to the cpu factors.
    Bytes old(full.begin(), full.end() - 32);  // two architectures, two references
    struct Case {
        int version;
        const Bytes* wire;
        const char* arch1;
        int ref0;
    };
    const Case cases[] = {
        {7, &old, "", 1},
        {8, &full, "aarch64", 3},
        {34, &full, "aarch64", 3},
    };
    for (const Case& c : cases) {
        auto d = std::make_unique<sharedInfo>();
        memset(d.get(), 0x7A, sizeof(sharedInfo));
        ZEBHeader h = xdrtest::header(c.version);
        unsigned used = 0;
        ASSERT_EQ(xdrtest::decode(
                      *c.wire, [&](XDR* x) { return xdr_sharedInfo(x, d.get(), &h); }, &used),
                  1)
            << c.version;
        EXPECT_EQ(used, c.wire->size());
        EXPECT_STREQ(d->hostArchs[1], c.arch1);
        EXPECT_EQ(d->modelRefs[0], c.ref0);
        EXPECT_STREQ(d->resTable[0].description, "15-second CPU run queue length");
        EXPECT_EQ(d->numIndx, 11);
        runXdrFree_(xdrCoder_<&xdr_sharedInfo>, d.get(), &h);
        EXPECT_EQ(d->resTable, nullptr);
    }
}

TEST(SharedInfo, HostileCountsAreRefused) {
    const Bytes cases[] = {
        Wire().w(0x7FFFFFFF).bytes(),
        Wire().w(0xFFFFFFFF).bytes(),
        Wire().w(0).w(129).bytes(),
        Wire().w(0).w(0).w(1027).bytes(),
        Wire().w(0).w(0).w(1).s("M").w(0).w(0).f(1).s(std::string(128, 'a')).w(1).bytes(),
        Wire().w(1).w(8).w(0).bytes(),  // element shorter than its definition
    };
    for (const Bytes& wire : cases) {
        auto d = std::make_unique<sharedInfo>();
        memset(d.get(), 0, sizeof(sharedInfo));
        ZEBHeader h = xdrtest::header(34);
        EXPECT_EQ(xdrtest::decode(wire, [&](XDR* x) { return xdr_sharedInfo(x, d.get(), &h); }), 0)
            << xdrtest::hex(wire);
        EXPECT_EQ(d->resTable, nullptr);
    }
}
