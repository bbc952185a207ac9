// Job resource-usage records: the exact wire form by peer version, header
// flag and client XDR version, round trips, the two halves of a time, the
// extension block, size estimates, and hostile input that must fail fast
// and leave nothing allocated (AddressSanitizer and LeakSanitizer watch).
#include "msg/rec_jobusage.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

#include "msg/testsupport/xdrtest.h"
#include "util/logger.h"

using xdrtest::Bytes;
using xdrtest::decode;
using xdrtest::encode;
using xdrtest::Wire;

namespace {

// Resets the client XDR version whatever a test does with it.
struct ClientVersion {
    explicit ClientVersion(int v) : old(setClientXdrVersion_(v)) {}
    ~ClientVersion() { setClientXdrVersion_(old); }
    int old;
};

Wire& dbl(Wire& w, double value) {
    uint64_t bits;
    memcpy(&bits, &value, 8);
    return w.w(static_cast<uint32_t>(bits >> 32)).w(static_cast<uint32_t>(bits));
}

// A record with two processes and one process group; owns its arrays.
struct Sample : jRusage3 {
    Sample() {
        memset(static_cast<jRusage3*>(this), 0, sizeof(jRusage3));
        mem = 2048;
        swap = 512;
        utime = 7;
        stime = 0xFFFFFFFFu;
        npids = 2;
        pidInfo = static_cast<pidInfoEnt*>(calloc(2, sizeof(pidInfoEnt)));
        pidInfo[0] = {100, 1, 100, 42};
        pidInfo[1] = {101, 100, 100, 42};
        npgids = 1;
        pgid = static_cast<int32_t*>(calloc(1, sizeof(int32_t)));
        pgid[0] = 100;
        nthreads = 9;
        energy = 1.5;
        for (int i = 0; i < 4; i++)
            hwCounters[i] = 10.0 * (i + 1);
    }
    ~Sample() {
        free(pidInfo);
        free(pgid);
    }
};

// The base record's words before the high halves.
Wire baseWire(const Sample& s) {
    Wire w;
    w.w(static_cast<uint32_t>(s.mem)).w(static_cast<uint32_t>(s.swap)).w(s.utime).w(s.stime);
    w.w(2);
    for (int i = 0; i < 2; i++) {
        const pidInfoEnt& p = s.pidInfo[i];
        w.w(20).w(static_cast<uint32_t>(p.pid)).w(static_cast<uint32_t>(p.ppid));
        w.w(static_cast<uint32_t>(p.pgid)).w(static_cast<uint32_t>(p.jobid));
    }
    w.w(1).w(8).w(100);
    return w;
}

TEST(JobUsage, EncodedFormByClientVersionAndHeader) {
    struct {
        int clientVersion;
        int hdrVersion;  // 0: no header
        int reserved1;
        bool highHalves, energy, counters;
    } cases[] = {
        {-1, 0, 0, true, true, true},     {-1, 34, 0, true, true, true},
        {27, 34, 0, false, false, false}, {28, 34, 0, false, true, false},
        {33, 34, 0, false, true, true},   {34, 34, 0, true, true, true},
        {-1, 33, 0, false, true, true},   // a header below 34: no high halves
        {-1, 34, 4, true, false, false},  // the flag says none follow
    };
    for (const auto& c : cases) {
        ClientVersion cv(c.clientVersion);
        Sample s;
        ZEBHeader hdr = xdrtest::header(c.hdrVersion);
        hdr.reserved1 = c.reserved1;
        ZEBHeader* h = c.hdrVersion != 0 ? &hdr : nullptr;
        bool ok = false;
        Bytes got = encode([&](XDR* x) { return xdr_jRusage3(x, &s, h); }, 4096, &ok);
        ASSERT_TRUE(ok);
        Wire want = baseWire(s);
        if (c.highHalves)
            want.w(0).w(0xFFFFFFFF);  // utime 7, stime 0xFFFFFFFF
        if (c.energy)
            want.f(1.5f);
        if (c.counters)
            for (int i = 0; i < 4; i++)
                dbl(want, 10.0 * (i + 1));
        EXPECT_EQ(want.bytes(), got)
            << "client " << c.clientVersion << " hdr " << c.hdrVersion << " flag " << c.reserved1;
    }
}

TEST(JobUsage, DecodedByPeerVersionAndFlag) {
    Sample s;
    struct {
        int version;
        int reserved1;
        bool high, energy, counters;
    } cases[] = {
        {34, 0, true, true, true},   {33, 0, false, true, true},   {29, 0, false, true, true},
        {28, 0, false, true, false}, {27, 0, false, false, false}, {34, 4, true, false, false},
        {34, 3, true, true, true},  // other bits of the word mean nothing here
    };
    for (const auto& c : cases) {
        Wire w = baseWire(s);
        if (c.high)
            w.w(0).w(0xFFFFFFFF);
        if (c.energy)
            w.f(2.5f);
        if (c.counters)
            for (int i = 0; i < 4; i++)
                dbl(w, i + 0.25);
        ZEBHeader hdr = xdrtest::header(c.version);
        hdr.reserved1 = c.reserved1;
        jRusage3 got;
        memset(&got, 0xA5, sizeof got);
        unsigned used = 0;
        ASSERT_EQ(1, decode(
                         w.bytes(), [&](XDR* x) { return xdr_jRusage3(x, &got, &hdr); }, &used))
            << c.version;
        EXPECT_EQ(w.size(), used) << c.version;
        EXPECT_EQ(2048, got.mem);
        EXPECT_EQ(0xFFFFFFFFu, got.stime);
        ASSERT_EQ(2, got.npids);
        EXPECT_EQ(101, got.pidInfo[1].pid);
        EXPECT_EQ(42, got.pidInfo[1].jobid);
        ASSERT_EQ(1, got.npgids);
        EXPECT_EQ(100, got.pgid[0]);
        EXPECT_EQ(c.energy ? 2.5 : 0.0, got.energy) << c.version;
        for (int i = 0; i < 4; i++)
            EXPECT_EQ(c.counters ? i + 0.25 : 0.0, got.hwCounters[i]) << c.version;
        xdrtest::release([&](XDR* x) { return xdr_jRusage3(x, &got, &hdr); });
        EXPECT_EQ(nullptr, got.pidInfo);
        EXPECT_EQ(nullptr, got.pgid);
    }
}

TEST(JobUsage, RoundTripKeepsEverythingButThreadCount) {
    Sample s;
    Bytes wire = encode([&](XDR* x) { return xdr_jRusage3(x, &s, nullptr); });
    jRusage3 got;
    memset(&got, 0, sizeof got);
    ASSERT_EQ(1, decode(wire, [&](XDR* x) { return xdr_jRusage3(x, &got, nullptr); }));
    EXPECT_EQ(s.swap, got.swap);
    EXPECT_EQ(s.utime, got.utime);
    EXPECT_EQ(0, memcmp(s.pidInfo, got.pidInfo, 2 * sizeof(pidInfoEnt)));
    EXPECT_EQ(s.energy, got.energy);
    EXPECT_EQ(s.hwCounters[3], got.hwCounters[3]);
    EXPECT_EQ(0, got.nthreads);  // memory only
    xdrtest::release([&](XDR* x) { return xdr_jRusage3(x, &got, nullptr); });

    // An empty record: no arrays either way.
    jRusage3 empty;
    memset(&empty, 0, sizeof empty);
    wire = encode([&](XDR* x) { return xdr_jRusage3(x, &empty, nullptr); });
    memset(&got, 0x5A, sizeof got);
    ASSERT_EQ(1, decode(wire, [&](XDR* x) { return xdr_jRusage3(x, &got, nullptr); }));
    EXPECT_EQ(0, got.npids);
    EXPECT_EQ(nullptr, got.pidInfo);
    EXPECT_EQ(nullptr, got.pgid);
}

TEST(JobUsage, HighHalfOfTimes) {
    struct {
        uint32_t time;
        uint32_t high;
    } cases[] = {{0xFFFFFFFFu, 0xFFFFFFFFu}, {0xFFFFFFFEu, 0}, {0, 0}, {86400, 0}};
    for (const auto& c : cases) {
        uint32_t t = c.time;
        Bytes got = encode([&](XDR* x) {
            return xdr_rusage_time_low_half(x, &t, nullptr) &&
                   xdr_rusage_time_high_half(x, &t, nullptr);
        });
        EXPECT_EQ(Wire().w(c.time).w(c.high).bytes(), got) << c.time;
    }
    // The decoded high half is read but never changes the time.
    uint32_t t = 5;
    ZEBHeader hdr = xdrtest::header(34);
    ASSERT_EQ(1, decode(Wire().w(0xFFFFFFFF).bytes(),
                        [&](XDR* x) { return xdr_rusage_time_high_half(x, &t, &hdr); }));
    EXPECT_EQ(5u, t);
}

TEST(JobUsage, TimeTraceLinesUnderExecClass) {
    nq_openlog("jobusage", nullptr, 1, "LOG_DEBUG3");
    setLogClassMask(LC_EXEC);
    testing::internal::CaptureStderr();
    uint32_t t = 0xFFFFFFFFu;
    encode([&](XDR* x) {
        return xdr_rusage_time_low_half(x, &t, nullptr) &&
               xdr_rusage_time_high_half(x, &t, nullptr);
    });
    std::string logged = testing::internal::GetCapturedStderr();
    setLogClassMask(0);
    EXPECT_NE(std::string::npos,
              logged.find("xdr_rusage_time_low_half: encode as -1(0xffffffff), current timeval: "
                          "4294967295(0xffffffff), hdr version: -1, clientXdr version -1"))
        << logged;
    EXPECT_NE(std::string::npos,
              logged.find("xdr_rusage_time_high_half: after encode, encode as -1(0xffffffff)"))
        << logged;
}

TEST(JobUsage, IntermediateFormByVersion) {
    Sample s;
    jRusage2 r;
    memset(&r, 0, sizeof r);
    static_cast<jRusage&>(r) = static_cast<jRusage&>(s);
    r.further = 77;
    r.energy = 3.0;
    r.hwCounters[0] = 1.0;
    Bytes full = encode([&](XDR* x) { return xdr_jRusage2_(x, &r, nullptr); });
    Wire want = baseWire(s);
    want.w(0).w(0xFFFFFFFF).w(77).f(3.0f);
    dbl(want, 1.0);
    for (int i = 1; i < 4; i++)
        dbl(want, 0.0);
    EXPECT_EQ(want.bytes(), full);

    struct {
        int version;
        int further;
        double energy, counter0;
        size_t bytes;  // after the base record's words
    } cases[] = {
        {34, 77, 3.0, 1.0, 8 + 4 + 4 + 32},
        {28, 77, 3.0, 0.0, 4 + 4},
        {27, 77, 0.0, 0.0, 4},
        {12, 0, 0.0, 0.0, 0},  // no further word from peers before 13
    };
    for (const auto& c : cases) {
        Wire w = baseWire(s);
        if (c.version >= 34)
            w.w(0).w(0xFFFFFFFF);
        if (c.version >= 13)
            w.w(77);
        if (c.version >= 28)
            w.f(3.0f);
        if (c.version >= 29) {
            dbl(w, 1.0);
            for (int i = 1; i < 4; i++)
                dbl(w, 0.0);
        }
        EXPECT_EQ(baseWire(s).size() + c.bytes, w.size());
        ZEBHeader hdr = xdrtest::header(c.version);
        jRusage2 got;
        memset(&got, 0x11, sizeof got);
        unsigned used = 0;
        ASSERT_EQ(1, decode(
                         w.bytes(), [&](XDR* x) { return xdr_jRusage2_(x, &got, &hdr); }, &used));
        EXPECT_EQ(w.size(), used);
        EXPECT_EQ(c.further, got.further) << c.version;
        EXPECT_EQ(c.energy, got.energy) << c.version;
        EXPECT_EQ(c.counter0, got.hwCounters[0]) << c.version;
        xdrtest::release([&](XDR* x) { return xdr_jRusage2_(x, &got, &hdr); });
    }
    static_cast<jRusage&>(r) = jRusage{};  // the arrays belong to s
}

TEST(JobUsage, ExtensionBlock) {
    jRusageExtension ext;
    memset(&ext, 0, sizeof ext);
    ext.power = 250.0;
    for (int i = 0; i < 5; i++)
        ext.hwCounters[i] = i;
    ZEBHeader v29 = xdrtest::header(29);
    ZEBHeader v30 = xdrtest::header(30);
    bool ok = false;
    EXPECT_TRUE(
        encode([&](XDR* x) { return xdr_jRusageExtension(x, &ext, &v29); }, 256, &ok).empty());
    EXPECT_TRUE(ok);
    Bytes got = encode([&](XDR* x) { return xdr_jRusageExtension(x, &ext, &v30); });
    Wire want;
    dbl(want, 250.0).w(5);
    for (int i = 0; i < 5; i++)
        dbl(want, i);
    EXPECT_EQ(want.bytes(), got);
    EXPECT_EQ(5, ext.nHwCounters);

    // Fewer counters than five decode; more are refused.
    struct {
        uint32_t count;
        int rc;
    } cases[] = {{0, 1}, {3, 1}, {5, 1}, {6, 0}, {0xFFFFFFFF, 0}, {0x7FFFFFFF, 0}};
    for (const auto& c : cases) {
        Wire w;
        dbl(w, 9.0).w(c.count);
        for (uint32_t i = 0; i < c.count && i < 6; i++)
            dbl(w, 1.0 + i);
        jRusageExtension out;
        memset(&out, 0x33, sizeof out);
        EXPECT_EQ(c.rc,
                  decode(w.bytes(), [&](XDR* x) { return xdr_jRusageExtension(x, &out, &v30); }))
            << c.count;
        if (c.rc == 1) {
            EXPECT_EQ(static_cast<int>(c.count), out.nHwCounters);
            for (uint32_t i = 0; i < 5; i++)
                EXPECT_EQ(i < c.count ? 1.0 + i : 0.0, out.hwCounters[i]) << c.count;
        } else {
            EXPECT_LE(out.nHwCounters, 5);
        }
    }
}

TEST(JobUsage, HostileInputFailsCleanly) {
    Sample s;
    const Bytes good = [&] {
        Wire w = baseWire(s);
        w.w(0).w(0xFFFFFFFF).f(1.0f);
        for (int i = 0; i < 4; i++)
            dbl(w, 0);
        return w.bytes();
    }();
    auto cut = [&](size_t n) { return Bytes(good.begin(), good.begin() + static_cast<long>(n)); };
    auto patched = [&](size_t word, uint32_t value) {
        Bytes b = good;
        for (int i = 0; i < 4; i++)
            b[word * 4 + static_cast<size_t>(i)] = static_cast<uint8_t>(value >> (24 - 8 * i));
        return b;
    };
    // Word positions: 0 mem .. 4 npids, 5.. the two entries (5 words each),
    // 15 npgids, 16 its element length, 17 the group, 18-19 high halves.
    struct {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"empty", Bytes()},
        {"cut in the fixed words", cut(12)},
        {"huge process count", patched(4, 0x7FFFFFFF)},
        {"negative process count", patched(4, 0xFFFFFFFF)},
        {"process count beyond the bytes", patched(4, 4)},
        {"element length below its own word", patched(5, 2)},
        {"element length below what it holds", patched(5, 8)},
        {"cut inside the second process", cut(4 * 12)},
        {"huge group count", patched(15, 0x40000000)},
        {"negative group count", patched(15, 0x80000000)},
        {"cut inside the group", cut(4 * 17)},
        {"cut before the high halves", cut(4 * 18)},
        {"cut in the energy", cut(4 * 20 + 2)},
        {"cut in the counters", cut(good.size() - 4)},
    };
    for (const auto& c : cases) {
        jRusage3 got;
        memset(&got, 0x77, sizeof got);
        ZEBHeader hdr = xdrtest::header(34);
        EXPECT_EQ(0, decode(c.bytes, [&](XDR* x) { return xdr_jRusage3(x, &got, &hdr); }))
            << c.what;
        EXPECT_EQ(nullptr, got.pidInfo) << c.what;
        EXPECT_EQ(nullptr, got.pgid) << c.what;
        EXPECT_EQ(0, got.npids) << c.what;
        EXPECT_EQ(0, got.npgids) << c.what;
    }
    // And the untouched image decodes.
    jRusage3 got;
    ZEBHeader hdr = xdrtest::header(34);
    ASSERT_EQ(1, decode(good, [&](XDR* x) { return xdr_jRusage3(x, &got, &hdr); }));
    xdrtest::release([&](XDR* x) { return xdr_jRusage3(x, &got, &hdr); });

    // An encoder refuses counts its arrays do not back.
    jRusage3 bad;
    memset(&bad, 0, sizeof bad);
    bad.npids = 3;
    bool ok = true;
    encode([&](XDR* x) { return xdr_jRusage3(x, &bad, nullptr); }, 4096, &ok);
    EXPECT_FALSE(ok);
    bad.npids = -1;
    encode([&](XDR* x) { return xdr_jRusage3(x, &bad, nullptr); }, 4096, &ok);
    EXPECT_FALSE(ok);
}

TEST(JobUsage, SizeEstimates) {
    Sample s;
    EXPECT_EQ(20 * 2 + 8 * 1 + 112, jRusageXdrSize_(&s));
    EXPECT_EQ(20 * 2 + 8 * 1 + 84, jRusage3XdrSize_(&s));
    jRusage3 noArray;
    memset(&noArray, 0, sizeof noArray);
    noArray.npids = 3;
    EXPECT_EQ(4 * 3 + 112, jRusageXdrSize_(&noArray));
    // The estimate always covers what is written.
    Bytes wire = encode([&](XDR* x) { return xdr_jRusage3(x, &s, nullptr); });
    EXPECT_LE(static_cast<int>(wire.size()), jRusageXdrSize_(&s));
    EXPECT_EQ(72, jRusageExtXdrSize_(1));
    EXPECT_EQ(0, jRusageExtXdrSize_(0));
    EXPECT_EQ(16, jRusageFlagSize_(7));
    EXPECT_EQ(0, jRusageFlagSize_(0));
}

TEST(JobUsage, FixedLayouts) {
    double values[19];
    for (int i = 0; i < 19; i++)
        values[i] = -1.0 + i;
    Bytes wire = encode([&](XDR* x) { return xdr_rusageDoubles_(x, values); });
    EXPECT_EQ(19u * 8, wire.size());
    double back[19];
    ASSERT_EQ(1, decode(wire, [&](XDR* x) { return xdr_rusageDoubles_(x, back); }));
    EXPECT_EQ(0, memcmp(values, back, sizeof values));
    EXPECT_EQ(0, decode(Bytes(wire.begin(), wire.end() - 1),
                        [&](XDR* x) { return xdr_rusageDoubles_(x, back); }));

    unnamedRec rec = {1, {2, 3, 0xFFFF, 5}, 6, {7, 8, 9, 10}};
    wire = encode([&](XDR* x) { return xdr_unnamedRec_(x, &rec); });
    EXPECT_EQ(Wire().w(1).w(2).w(3).w(0xFFFF).w(5).w(6).w(0).w(7).w(8).w(9).w(10).bytes(), wire);
    // Decode keeps the low 16 bits and skips the word after the second int.
    Bytes in = Wire().w(1).w(0x12345).w(3).w(4).w(5).w(6).w(99).w(7).w(8).w(9).w(10).bytes();
    unnamedRec got;
    ASSERT_EQ(1, decode(in, [&](XDR* x) { return xdr_unnamedRec_(x, &got); }));
    EXPECT_EQ(0x2345, got.halves[0]);
    EXPECT_EQ(6, got.second);
    EXPECT_EQ(7, got.words[0]);
    EXPECT_EQ(10, got.words[3]);
}

TEST(JobUsage, ClientXdrVersionSwitch) {
    EXPECT_EQ(-1, getClientXdrVersion_());
    EXPECT_EQ(-1, setClientXdrVersion_(30));
    EXPECT_EQ(30, setClientXdrVersion_(-1));
    EXPECT_EQ(-1, getClientXdrVersion_());
}

}  // namespace
