// Topology tree and cpu-binding wire forms: golden bytes, 64-bit values,
// size estimates, and hostile input that must fail fast and leave nothing
// allocated (AddressSanitizer and LeakSanitizer watch).
#include "msg/rec_topo.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "msg/testsupport/xdrtest.h"

using xdrtest::Bytes;
using xdrtest::decode;
using xdrtest::encode;
using xdrtest::topoChain;
using xdrtest::Wire;

namespace {

// Bytes of a text padded to four, without a length word.
Bytes padded(const std::string& text) {
    Bytes b(text.begin(), text.end());
    while (b.size() % 4 != 0)
        b.push_back(0);
    return b;
}

xtreeAttr* addAttr(xtree* node, int key) {
    void* slot = nullptr;
    EXPECT_EQ(0, xtree_arrayAppend(&node->attrs, &slot));
    auto* a = static_cast<xtreeAttr*>(slot);
    a->key = key;
    return a;
}
xtreeAttr* attrAt(const xtree* node, int i) {
    return static_cast<xtreeAttr*>(node->attrs.data) + i;
}
xtree* childAt(const xtree* node, int i) {
    return static_cast<xtree**>(node->children.data)[i];
}

Bytes encodeTree(xtree* node, bool* ok = nullptr) {
    return encode([&](XDR* x) { return xtree_xdr(x, node); }, 65536, ok);
}

TEST(TopologyWire, EmptyNodeIsFourWords) {
    xtree node;
    xtree_init(&node);
    node.type = 2;
    node.index = 7;
    Bytes got = encodeTree(&node);
    EXPECT_EQ(Bytes(Wire().w(2).w(7).w(0).w(0).bytes()), got);
    EXPECT_EQ(16, xtree_xdrSize(&node));
    xtree_clear(&node);
}

TEST(TopologyWire, AttributeWordCarriesTypeAndLowKeyBits) {
    xtree node;
    xtree_init(&node);
    xtree_setValueArgs(&addAttr(&node, 0x123456)->value, XTREE_VT_INT, -2);
    xtree_setValueArgs(&addAttr(&node, 11)->value, XTREE_VT_STRING, "abc");
    xtree_setValueArgs(&addAttr(&node, 3)->value, XTREE_VT_FLOAT, 0.5);
    xtree_setValueArgs(&addAttr(&node, 4)->value, XTREE_VT_UINT, 0x80000001u);
    Bytes got = encodeTree(&node);
    Bytes want = Wire()
                     .w(0)
                     .w(0)
                     .w(4)
                     .w(0x00123456)
                     .w(0xFFFFFFFE)
                     .w(0x0050000B)
                     .w(3)
                     .raw(padded("abc"))
                     .w(0x00300003)
                     .f(0.5f)
                     .w(0x00200004)
                     .w(0x80000001)
                     .w(0)
                     .bytes();
    EXPECT_EQ(want, got);
    EXPECT_EQ(static_cast<int>(want.size()), xtree_xdrSize(&node));

    xtree back;
    xtree_init(&back);
    ASSERT_EQ(1, decode(got, [&](XDR* x) { return xtree_xdr(x, &back); }));
    ASSERT_EQ(4, back.attrs.count);
    EXPECT_EQ(0x23456, attrAt(&back, 0)->key);
    EXPECT_EQ(-2, attrAt(&back, 0)->value.v.i);
    EXPECT_STREQ("abc", attrAt(&back, 1)->value.v.s);
    EXPECT_FLOAT_EQ(0.5f, attrAt(&back, 2)->value.v.f);
    EXPECT_EQ(0x80000001u, attrAt(&back, 3)->value.v.u);
    xtree_clear(&back);
    xtree_clear(&node);
}

TEST(TopologyWire, Long64ValuesTravelWhole) {
    struct Case {
        int64_t value;
        uint32_t high, low;
        int64_t back;
    } cases[] = {
        {5000000000LL, 1, 0x2A05F200, 5000000000LL},
        {-1, 0, 0xFFFFFFFF, -1},
        {0x180000000LL, 1, 0x80000000, 0x180000000LL},
        {0x80000000LL, 0, 0x80000000, 0x80000000LL},  // was lost as 0 by older senders
        {6LL << 30, 1, 0x80000000, 6LL << 30},        // 6 GiB
        {-2, 0xFFFFFFFF, 0xFFFFFFFE, -2},
        {INT64_MIN, 0x80000000, 0, INT64_MIN},
        {4294967295LL, 0, 0xFFFFFFFF, -1},  // shares the old senders' form of -1
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        xtree node;
        xtree_init(&node);
        xtree_setValueArgs(&addAttr(&node, 4)->value, XTREE_VT_LONG64, c.value);
        Bytes got = encodeTree(&node);
        EXPECT_EQ(Bytes(Wire().w(0).w(0).w(1).w(0x00400004).w(c.high).w(c.low).w(0).bytes()), got);
        EXPECT_EQ(static_cast<int>(got.size()), xtree_xdrSize(&node));
        xtree back;
        xtree_init(&back);
        ASSERT_EQ(1, decode(got, [&](XDR* x) { return xtree_xdr(x, &back); }));
        EXPECT_EQ(c.back, attrAt(&back, 0)->value.v.l);
        xtree_clear(&back);
        xtree_clear(&node);
    }
}

TEST(TopologyWire, TreeRoundTripKeepsShapeAndOrder) {
    xtree root;
    xtree_init(&root);
    root.type = 2;
    xtree_setValueArgs(&addAttr(&root, 4)->value, XTREE_VT_FLOAT, 64000.0);
    for (int s = 0; s < 2; s++) {
        xtree* sock = nullptr;
        ASSERT_EQ(0, xtree_addChild(&root, &sock));
        sock->type = 4;
        sock->index = s;
        for (int c = 0; c < 4; c++) {
            xtree* core = nullptr;
            ASSERT_EQ(0, xtree_addChild(sock, &core));
            core->type = 6;
            core->index = s * 4 + c;
            xtree* pu = nullptr;
            ASSERT_EQ(0, xtree_addChild(core, &pu));
            pu->type = 7;
            pu->index = s * 4 + c;
            xtree_setValueArgs(&addAttr(pu, 11)->value, XTREE_VT_STRING, "bus:00");
        }
    }
    Bytes got = encodeTree(&root);
    EXPECT_EQ(static_cast<int>(got.size()), xtree_xdrSize(&root));
    xtree back;
    xtree_init(&back);
    unsigned used = 0;
    ASSERT_EQ(1, decode(
                     got, [&](XDR* x) { return xtree_xdr(x, &back); }, &used));
    EXPECT_EQ(got.size(), used);
    ASSERT_EQ(2, back.children.count);
    xtree* sock1 = childAt(&back, 1);
    ASSERT_EQ(4, sock1->children.count);
    EXPECT_EQ(7, childAt(sock1, 3)->index);
    EXPECT_STREQ("bus:00", attrAt(childAt(childAt(sock1, 3), 0), 0)->value.v.s);
    EXPECT_EQ(got, encodeTree(&back));
    xtree_clear(&back);
    xtree_clear(&root);
}

TEST(TopologyWire, UnknownValueTypeCannotBeEncoded) {
    xtree node;
    xtree_init(&node);
    addAttr(&node, 1);  // value type 0
    bool ok = true;
    encodeTree(&node, &ok);
    EXPECT_FALSE(ok);
    EXPECT_EQ(0, xtree_attrXdrSize_(attrAt(&node, 0)));
    xtree_clear(&node);
    EXPECT_EQ(0, encode([](XDR* x) { return xtree_xdr(x, nullptr); }).size());
}

TEST(TopologyWire, HostileTreesFailAndLeaveNothing) {
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"truncated header", Wire().w(2).w(0).bytes()},
        {"huge attribute count", Wire().w(2).w(0).w(0x7FFFFFFF).w(0x00100001).w(5).bytes()},
        {"negative attribute count", Wire().w(2).w(0).w(0xFFFFFFFF).w(0).bytes()},
        {"huge child count", Wire().w(2).w(0).w(0).w(100000000).bytes()},
        {"negative child count", Wire().w(2).w(0).w(0).w(0x80000000).bytes()},
        {"value type 6", Wire().w(2).w(0).w(1).w(0x00600001).w(5).w(0).bytes()},
        {"value type 4095", Wire().w(2).w(0).w(1).w(0xFFF00001).w(5).w(0).bytes()},
        {"value type 0", Wire().w(2).w(0).w(1).w(0x00000001).w(0).bytes()},
        {"string past the end", Wire().w(2).w(0).w(1).w(0x00500001).w(0xFFFFFFF0).w(0).bytes()},
        {"string cut short", Wire().w(2).w(0).w(1).w(0x00500001).w(9).raw(padded("abcd")).bytes()},
        {"child cut short",
         Wire().w(2).w(0).w(1).w(0x00500001).w(3).raw(padded("abc")).w(1).w(6).w(0).w(0).bytes()},
        {"too deep", topoChain(XTREE_MAX_DEPTH + 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        xtree node;
        xtree_init(&node);
        EXPECT_EQ(0, decode(c.bytes, [&](XDR* x) { return xtree_xdr(x, &node); }));
        EXPECT_EQ(0, node.attrs.count);
        EXPECT_EQ(0, node.children.count);
        EXPECT_EQ(nullptr, node.children.data);
        xtree_clear(&node);
    }
    xtree node;
    xtree_init(&node);
    EXPECT_EQ(1, decode(topoChain(XTREE_MAX_DEPTH), [&](XDR* x) { return xtree_xdr(x, &node); }));
    xtree_clear(&node);
}

TEST(CpuBindWire, GoldenBytesAndRoundTrip) {
    int32_t cpus[] = {2, 3};
    cpuBindInfo entry{3, 5, 2, cpus};
    cpuBindInfoList list{1, &entry};
    Bytes got = encode([&](XDR* x) { return xdr_cpuBindInfoList(x, &list); });
    EXPECT_EQ(Bytes(Wire().w(1).w(3).w(5).w(2).w(2).w(3).bytes()), got);

    auto* back = static_cast<cpuBindInfoList*>(calloc(1, sizeof(cpuBindInfoList)));
    ASSERT_EQ(1, decode(got, [&](XDR* x) { return xdr_cpuBindInfoList(x, back); }));
    ASSERT_EQ(1, back->count);
    EXPECT_EQ(3, back->entries[0].role);
    EXPECT_EQ(5, back->entries[0].tag);
    ASSERT_EQ(2, back->entries[0].count);
    EXPECT_EQ(3, back->entries[0].cpus[1]);
    freeCpuBindInfoList_(back);

    cpuBindInfoList again{};
    ASSERT_EQ(1, decode(got, [&](XDR* x) { return xdr_cpuBindInfoList(x, &again); }));
    xdrtest::release([&](XDR* x) { return xdr_cpuBindInfoList(x, &again); });
    EXPECT_EQ(0, again.count);
    EXPECT_EQ(nullptr, again.entries);
}

TEST(CpuBindWire, HostileListsFail) {
    struct Case {
        const char* what;
        Bytes bytes;
    } cases[] = {
        {"huge entry count", Wire().w(0x10000000).w(3).w(5).w(0).bytes()},
        {"negative entry count", Wire().w(0xFFFFFFFF).bytes()},
        {"huge cpu count", Wire().w(1).w(3).w(5).w(0x40000000).w(1).bytes()},
        {"negative cpu count", Wire().w(1).w(3).w(5).w(0xFFFFFFFE).bytes()},
        {"second entry cut short", Wire().w(2).w(3).w(5).w(1).w(0).w(3).w(6).w(2).w(1).bytes()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cpuBindInfoList list{};
        EXPECT_EQ(0, decode(c.bytes, [&](XDR* x) { return xdr_cpuBindInfoList(x, &list); }));
        EXPECT_EQ(nullptr, list.entries);
    }
}

}  // namespace
