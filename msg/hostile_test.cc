// Every record decoder against damaged and hostile messages: each cut of a
// valid message, and every word replaced by extreme counts.  A decoder
// must fail or succeed cleanly: no crash, no read past the message, no
// leak, no large allocation (the test binary refuses any above 64 MiB).
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "msg/auth.h"
#include "msg/header.h"
#include "msg/records_cluster.h"
#include "msg/records_resource.h"
#include "msg/records_shared.h"
#include "msg/testsupport/xdrtest.h"
#include "msg/xdrext.h"
#include "msg/xdrutil.h"

using xdrtest::Bytes;
using xdrtest::Wire;

namespace {

// Decodes a message into a fresh record and frees what it got; returns the
// decoder's result.
using Decoder = std::function<int(const Bytes&)>;

// The bytes the last decode took.
unsigned gConsumed = 0;

template <typename T, typename Coder>
Decoder decoderOf(Coder coder, int version = 34) {
    return [coder, version](const Bytes& wire) {
        auto rec = std::make_unique<T>();
        memset(rec.get(), 0, sizeof(T));
        ZEBHeader h = xdrtest::header(version);
        int rc = xdrtest::decode(
            wire, [&](XDR* x) { return coder(x, rec.get(), &h); }, &gConsumed);
        xdrtest::release([&](XDR* x) { return coder(x, rec.get(), &h); });
        return rc;
    };
}

struct Case {
    const char* name;
    Bytes wire;
    Decoder decode;
};

Bytes tables() {
    return Wire().w(1).w(1).w(1).s("gpu").s("LINUX").s("X86").f(1.0f).bytes();
}

Bytes entry() {
    return Wire()
        .s("cl1")
        .s("m1")
        .s("adm")
        .w(1)
        .w(2)
        .w(3)
        .w(4)
        .w(5)
        .w(6)
        .w(7)
        .w(2)
        .w(0)
        .w(0)
        .w(1)
        .s("adm")
        .w(9)
        .w(33)
        .w(1)
        .w(2)
        .w(0x55)
        .w(1)
        .w(1)
        .w(2)
        .w(3)
        .s("d")
        .s("a")
        .s("b")
        .bytes();
}

std::vector<Case> cases() {
    Bytes t = tables(), e = entry();
    Bytes def = Wire().s("r").s("d").w(1).w(0).w(6).w(15).bytes();
    Bytes inst = Wire().s("8").w(1).s("h1").bytes();
    Bytes res = Wire().s("lic").w(1).w(static_cast<uint32_t>(inst.size() + 4)).raw(inst).bytes();
    return {
        {"header", Wire().w(0x000A0001).w(0x22000000).w(8).w(0).bytes(),
         [](const Bytes& w) {
             ZEBHeader h;
             return xdrtest::decode(
                 w, [&](XDR* x) { return xdr_ZEBHeader(x, &h); }, &gConsumed);
         }},
        {"auth", Wire().w(1).w(2).s("u").w(3).w(5).w(5).w(0).w(0).w(1).bytes(),
         decoderOf<nqxAuth>(xdr_nqxAuth)},
        {"resreqExt", Wire().s("a").w(2).w(5).s("x").w(33).s("long").bytes(),
         [](const Bytes& w) {
             char* s = nullptr;
             ZEBHeader h = xdrtest::header(34);
             int rc = xdrtest::decode(
                 w, [&](XDR* x) { return xdr_resreqExt(x, &s, &h); }, &gConsumed);
             free(s);
             return rc;
         }},
        {"masterInfo", Wire().s("h").w(4).w(1).w(2).w(0).bytes(),
         decoderOf<masterInfo>(
             [](XDR* x, masterInfo* m, ZEBHeader*) { return xdr_masterInfo(x, m); })},
        {"clusterInfoReq", Wire().s("r").w(2).w(0).s("a").s("b").bytes(),
         decoderOf<clusterInfoReq>(
             [](XDR* x, clusterInfoReq* r, ZEBHeader*) { return xdr_clusterInfoReq(x, r); })},
        {"clusterInfoEnt", e, decoderOf<clusterInfoEnt>(xdr_clusterInfoEnt)},
        {"clusterInfoReply",
         Wire()
             .w(1)
             .w(static_cast<uint32_t>(t.size() + 4))
             .raw(t)
             .w(static_cast<uint32_t>(e.size() + 4))
             .raw(e)
             .bytes(),
         [](const Bytes& w) {
             shortInfo names;
             memset(&names, 0, sizeof(names));
             clusterInfoReply r{0, &names, nullptr};
             ZEBHeader h = xdrtest::header(34);
             int rc = xdrtest::decode(
                 w, [&](XDR* x) { return xdr_clusterInfoReply(x, &r, &h); }, &gConsumed);
             xdrtest::release([&](XDR* x) { return xdr_clusterInfoReply(x, &r, &h); });
             return rc;
         }},
        {"clustInfo",
         Wire()
             .raw(Bytes(e.begin(), e.begin() + 96))  // through the cluster word
             .raw(t)
             .s("r15s")
             .s("ut")
             .w(1)
             .w(1)
             .w(2)
             .w(3)
             .s("a")
             .s("b")
             .bytes(),
         decoderOf<clustInfo>(xdr_clustInfo)},
        {"clusterList", Wire().w(2).s("a").s("b").bytes(),
         decoderOf<clusterList>(
             [](XDR* x, clusterList* l, ZEBHeader*) { return xdr_clusterList(x, l); })},
        {"shortInfo", t, decoderOf<shortInfo>([](XDR* x, shortInfo* s, ZEBHeader*) {
             return xdr_shortInfo(x, s);
         })},
        {"sharedInfo",
         Wire()
             .w(1)
             .w(static_cast<uint32_t>(def.size() + 4))
             .raw(def)
             .w(1)
             .s("T")
             .w(1)
             .s("M")
             .w(0)
             .w(11)
             .f(1.0f)
             .s("x86")
             .w(1)
             .bytes(),
         decoderOf<sharedInfo>(xdr_sharedInfo)},
        {"resourceInfoReq", Wire().w(2).w(0).s("a").s("b").s("h").bytes(),
         decoderOf<resourceInfoReq>(xdr_resourceInfoReq)},
        {"resourceInfoReply",
         Wire().w(1).w(0).w(static_cast<uint32_t>(res.size() + 4)).raw(res).bytes(),
         decoderOf<resourceInfoReply>(xdr_resourceInfoReply)},
    };
}

}  // namespace

TEST(HostileInput, ValidMessagesDecode) {
    for (const Case& c : cases()) {
        EXPECT_EQ(c.decode(c.wire), 1) << c.name;
        EXPECT_EQ(gConsumed, c.wire.size()) << c.name;
    }
    resetClusterRecordsForTest_();
    resetSharedRecordsForTest_();
}

TEST(HostileInput, EveryCutOfAMessageFails) {
    for (const Case& c : cases()) {
        for (size_t n = 0; n < c.wire.size(); n++) {
            Bytes cut(c.wire.begin(), c.wire.begin() + static_cast<long>(n));
            EXPECT_EQ(c.decode(cut), 0) << c.name << " cut at " << n;
        }
    }
    resetClusterRecordsForTest_();
    resetSharedRecordsForTest_();
}

TEST(HostileInput, ExtremeWordsAnywhereAreHandledCleanly) {
    const uint32_t extremes[] = {0x7FFFFFFF, 0x80000000, 0xFFFFFFFF, 0x40000000, 0x00100000};
    const std::set<std::string> tolerant = {"header", "clusterInfoReply", "resreqExt"};
    for (const Case& c : cases()) {
        for (size_t at = 0; at + 4 <= c.wire.size(); at += 4) {
            for (uint32_t word : extremes) {
                Bytes bad = c.wire;
                for (int i = 0; i < 4; i++)
                    bad[at + i] = (word >> (24 - 8 * i)) & 0xFF;
                // Refused, or taken whole: success is allowed where the
                // word is a plain value, and then the decode took exactly
                // the message.  Three layouts may end early by design: the
                // header (its size follows its version word) and the
                // records whose elements carry their own length (a length
                // past the message leaves the stream where the element
                // ended).
                int rc = c.decode(bad);
                EXPECT_TRUE(rc == 0 || rc == 1) << c.name << " returned " << rc;
                if (rc != 1)
                    continue;
                EXPECT_LE(gConsumed, bad.size()) << c.name;
                if (tolerant.count(c.name) == 0) {
                    EXPECT_EQ(gConsumed, bad.size())
                        << c.name << " word " << at / 4 << " = " << word;
                }
            }
        }
    }
    resetClusterRecordsForTest_();
    resetSharedRecordsForTest_();
}
