// The slave configuration record: its bytes at the two protocol versions,
// the counts a slave refuses, the size bound that chooses between inline
// and TCP, and the group wait of a slave by its host number.
#include "base/roq/load/sroqconf.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "base/roq/conf/admins.h"
#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/sharedinstlist.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/load/election.h"
#include "base/roq/load/masterann.h"
#include "base/roq/load/testsupport/sroqsample.h"
#include "msg/framing.h"
#include "msg/reqcode.h"
#include "msg/sock.h"
#include "msg/xdrutil.h"
#include "tests/support/testutil.h"

namespace {

using sroqtest::Sample;

const char kGoldenHead[] =
    "00000001 00000001 00000000 00000004 726f6f74 41700000 40a00000 "
    "00000005 00000002 00000002 00000002 0000000c 0000000b 00000000 "
    "00000003 6c696300 00000001 00000001 00000000 00000000 "
    "0000beef 00000000 00000004 382d3137 000003e8 00000000 00000003 00000001 "
    "00000000 00000001 00000000 00000000 00000000 00000000 00000000 00000000 "
    "41000000 41880000 "
    "40200000 3f800000 3f800000 3f800000 3f800000 3f800000 3f800000 3f800000 3f800000 "
    "3f800000 3f800000 "
    "00000003 6c696300 00000001 34000000 00000001 00000003 6e657400";

void setWord(std::vector<char>* b, size_t word, int32_t value) {
    const uint32_t n = htonl(static_cast<uint32_t>(value));
    memcpy(b->data() + 4 * word, &n, 4);
}

TEST(SRoqConfRecord, GoldenBytesAtBothVersions) {
    Sample s;
    const std::vector<char> v34 = sroqtest::encode(&s.rec, 34);
    EXPECT_EQ(testutil::hexWords(v34.data(), v34.size()),
              std::string(kGoldenHead) + " 00000003 00000001 0000001e");
    const std::vector<char> v14 = sroqtest::encode(&s.rec, 14);
    EXPECT_EQ(v14, v34);
    // Before version 14 the external program's settings are not sent.
    const std::vector<char> v13 = sroqtest::encode(&s.rec, 13);
    EXPECT_EQ(testutil::hexWords(v13.data(), v13.size()), kGoldenHead);
}

// The record encoded into a buffer of stale bytes (as the announcement's
// buffer is, from the message before), through a memory stream that lends
// its memory or, with byCoders, one that lends none, so that every item
// goes through its own coder.
std::vector<char> encodeOverStale(minSRoqConfData* rec, int v, bool byCoders) {
    std::vector<char> buf(4096, '\xa5');
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    std::remove_const_t<std::remove_pointer_t<decltype(x.x_ops)>> ops = *x.x_ops;
    ops.x_inline = [](XDR*, u_int) -> int32_t* { return nullptr; };
    if (byCoders)
        x.x_ops = &ops;
    ZEBHeader h = sroqtest::version(v);
    const bool ok = xdr_minSRoqConfData(&x, rec, &h) != 0;
    buf.resize(ok ? xdr_getpos(&x) : 0);
    xdr_destroy(&x);
    return buf;
}

// The host's items are written straight into the buffer when it lends its
// memory: the same bytes as their coders write, for texts of every
// padding and check times up to and past 32 bits (a time past them is
// clamped by its coder, with a log line).
TEST(SRoqConfRecord, HostItemsInPlaceAreTheCodersBytes) {
    for (const char* text : {"", "8", "8-1", "8-17", "1-2.5 8-17"}) {
        for (int64_t when : {int64_t{0}, int64_t{-1}, int64_t{2147483647}, int64_t{4294967296}}) {
            SCOPED_TRACE(std::string(text) + " at " + std::to_string(when));
            Sample s;
            std::string copy = text;
            s.rec.windows = copy.data();
            s.rec.windCheckTime = when;
            minSRoqConfData again = s.rec;
            const std::vector<char> inPlace = encodeOverStale(&s.rec, 34, false);
            const std::vector<char> byCoders = encodeOverStale(&again, 34, true);
            ASSERT_FALSE(byCoders.empty());
            EXPECT_EQ(testutil::hexWords(inPlace.data(), inPlace.size()),
                      testutil::hexWords(byCoders.data(), byCoders.size()));
        }
    }
}

TEST(SRoqConfRecord, DecodesWhatItEncodesAndDefaultsForOldPeers) {
    Sample s;
    minSRoqConfData got;
    ASSERT_TRUE(sroqtest::decode(sroqtest::encode(&s.rec, 34), 34, &got));
    EXPECT_EQ(got.nAdmins, 1);
    EXPECT_STREQ(got.adminNames[0], "root");
    EXPECT_EQ(got.numRes, 12);
    EXPECT_STREQ(got.resources[0].name, "lic");
    EXPECT_EQ(got.checkSum, 0xbeef);
    EXPECT_STREQ(got.windows, "8-17");
    EXPECT_EQ(got.windCheckTime, 1000);
    EXPECT_EQ(got.dayCounts[1], 1);
    EXPECT_FLOAT_EQ(got.intervals[1], 17.0f);
    EXPECT_FLOAT_EQ(got.busyThreshold[0], 2.5f);
    EXPECT_STREQ(got.instValues[0], "4");
    EXPECT_STREQ(got.instList[0], "net");
    EXPECT_EQ(got.eroqBlockTime, 30);
    ZEBHeader h = sroqtest::version(34);
    runXdrFree_(xdrCoder_<xdr_minSRoqConfData>, &got, &h);

    ASSERT_TRUE(sroqtest::decode(sroqtest::encode(&s.rec, 13), 13, &got));
    EXPECT_EQ(got.eroqRestarts, -1);
    EXPECT_EQ(got.eroqDebug, 0);
    EXPECT_EQ(got.eroqBlockTime, -1);
    h = sroqtest::version(13);
    runXdrFree_(xdrCoder_<xdr_minSRoqConfData>, &got, &h);
}

TEST(SRoqConfRecord, RefusesCountsNoSoundMasterSends) {
    Sample s;
    const std::vector<char> good = sroqtest::encode(&s.rec, 34);
    // Word positions in the sample: nAdmins 1, numRes 11, numIndx 12,
    // numUsrIndx 13, nInstances 27, the day counts 28 to 35, the name
    // count of the instance list 53.
    struct Case {
        const char* what;
        size_t word;
        int32_t value;
    } cases[] = {
        {"negative administrators", 1, -1},
        {"more administrators than bytes", 1, 100000},
        {"fewer resources than the built-ins", 11, 10},
        {"negative resources", 11, -5},
        {"more indices than resources", 12, 13},
        {"fewer indices than the built-ins", 12, 10},
        {"negative site indices", 13, -1},
        {"more site indices than indices", 13, 1},
        {"negative instances", 27, -1},
        {"more instances than bytes", 27, 1 << 28},
        {"negative day count", 30, -1},
        {"more intervals than bytes", 29, 1 << 28},
        {"negative instance names", 53, -2},
        {"more instance names than bytes", 53, 1000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<char> bad = good;
        setWord(&bad, c.word, c.value);
        EXPECT_FALSE(sroqtest::decode(bad, 34));
    }
    // Every cut of the message fails cleanly (the sanitizers see leaks).
    for (size_t n = 0; n < good.size(); n += 4)
        EXPECT_FALSE(sroqtest::decode(std::vector<char>(good.begin(), good.begin() + n), 34)) << n;
    EXPECT_TRUE(sroqtest::decode(good, 34));
}

TEST(SRoqConfRecord, SizeEstimateIsNeverBelowTheEncodedSize) {
    Sample s;
    EXPECT_GE(minSRoqConfDataSize(&s.rec), static_cast<int>(sroqtest::encode(&s.rec, 34).size()));
    // Names of every length modulo 4, more rows and intervals.
    std::string longName(39, 'x');
    std::vector<resourceDef> rows(5);
    for (size_t i = 0; i < rows.size(); i++)
        snprintf(rows[i].name, sizeof rows[i].name, "%s", longName.substr(0, 36 + i % 4).c_str());
    std::vector<float> iv(2 * 9, 3.0f);
    s.rec.numRes = 11 + 5;
    s.rec.resources = rows.data();
    s.rec.dayCounts[2] = 4;
    s.rec.dayCounts[7] = 4;
    s.rec.intervals = iv.data();
    char args[] = "-a -bc -def";
    s.rec.eroqArgs = args;
    EXPECT_GE(minSRoqConfDataSize(&s.rec), static_cast<int>(sroqtest::encode(&s.rec, 34).size()));
}

TEST(SRoqConfGroupWait, GroupsCountFromTheFirstSlaveNumber) {
    const int saved = numMasterCandidates;
    roqSettingsForTest_().numMasterCandidates = 10;
    unsetenv("SROQCONF_GRP_MAXWAIT");
    unsetenv("SROQCONF_GRP_SIZE");
    struct Case {
        int hostNo, flags, random, wait;
    } cases[] = {
        {74, 2, 5000, 5000 % 2048 + 2048},  // group 1 of 64 after 10 candidates
        {10, 2, 5000, 5000 % 2048},         // the first slave: group 0
        {73, 2, 7, 7},                      // the last of group 0
        {210, 2, 0, 3 * 2048},              // group 3
        {74, 0, 5000, 5000 % 2048},         // not announced to all at once
    };
    for (const Case& c : cases)
        EXPECT_EQ(sroqConfGroupWait(c.hostNo, c.flags, c.random), c.wait) << c.hostNo;
    setenv("SROQCONF_GRP_MAXWAIT", "100", 1);
    setenv("SROQCONF_GRP_SIZE", "8", 1);
    EXPECT_EQ(sroqConfGroupWait(74, 2, 150), 50 + 8 * 100);
    unsetenv("SROQCONF_GRP_MAXWAIT");
    unsetenv("SROQCONF_GRP_SIZE");
    roqSettingsForTest_().numMasterCandidates = saved;
}

// The receivers' last step, recorded instead of the start-up's end.
}  // namespace
