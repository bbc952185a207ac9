// The shared-resource request and reply.
#include "msg/records_resource.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "msg/testsupport/xdrtest.h"
#include "msg/xdrutil.h"

using xdrtest::Bytes;
using xdrtest::Wire;

namespace {

Bytes instanceWire() {
    return Wire().s("8").w(2).s("h1").s("h2").bytes();
}

Bytes resourceWire() {
    Bytes inst = instanceWire();
    return Wire().s("licA").w(1).w(static_cast<uint32_t>(inst.size() + 4)).raw(inst).bytes();
}

Bytes replyWire() {
    Bytes res = resourceWire();
    return Wire().w(1).w(0).w(static_cast<uint32_t>(res.size() + 4)).raw(res).bytes();
}

}  // namespace

TEST(ResourceInfoReq, GoldenBytesRoundTripAndFree) {
    char n0[] = "licA", n1[] = "licB", host[] = "h1";
    char* names[2] = {n0, n1};
    resourceInfoReq req{2, names, host, 1};
    ZEBHeader h = xdrtest::header(34);
    Bytes wire = xdrtest::encode([&](XDR* x) { return xdr_resourceInfoReq(x, &req, &h); });
    EXPECT_EQ(wire, Wire().w(2).w(1).s("licA").s("licB").s("h1").bytes());
    resourceInfoReq d;
    ASSERT_EQ(xdrtest::decode(wire, [&](XDR* x) { return xdr_resourceInfoReq(x, &d, &h); }), 1);
    EXPECT_STREQ(d.resourceNames[1], "licB");
    EXPECT_STREQ(d.hostName, "h1");
    runXdrFree_(xdrCoder_<&xdr_resourceInfoReq>, &d, &h);
    EXPECT_EQ(d.numResources, 0);
    EXPECT_EQ(d.resourceNames, nullptr);
}

TEST(ResourceInfoReply, NestedElementsRoundTrip) {
    char v[] = "8", h1[] = "h1", h2[] = "h2", name[] = "licA";
    char* hosts[2] = {h1, h2};
    resourceInstanceEnt inst{v, 2, hosts};
    resourceInfoEnt res{name, 1, &inst};
    resourceInfoReply reply{1, &res, 0};
    ZEBHeader h = xdrtest::header(34);
    Bytes wire = xdrtest::encode([&](XDR* x) { return xdr_resourceInfoReply(x, &reply, &h); });
    EXPECT_EQ(wire, replyWire());

    resourceInfoReply d;
    ASSERT_EQ(xdrtest::decode(wire, [&](XDR* x) { return xdr_resourceInfoReply(x, &d, &h); }), 1);
    ASSERT_EQ(d.nRes, 1);
    EXPECT_STREQ(d.resources[0].resourceName, "licA");
    EXPECT_STREQ(d.resources[0].instances[0].hostNames[1], "h2");
    runXdrFree_(xdrCoder_<&xdr_resourceInfoReply>, &d, &h);
    EXPECT_EQ(d.nRes, 0);
    EXPECT_EQ(d.resources, nullptr);
}

TEST(ResourceInfoReply, BadEntriesFailAndLeaveNothingAllocated) {
    Bytes res = resourceWire();
    const Bytes cases[] = {
        // Second resource announced but missing.
        Wire().w(2).w(0).w(static_cast<uint32_t>(res.size() + 4)).raw(res).bytes(),
        // A host name longer than 64 characters.
        Wire().w(1).w(0).w(100).s("licA").w(1).w(80).s("v").w(1).s(std::string(65, 'h')).bytes(),
        // Huge instance count.
        Wire().w(1).w(0).w(16).s("licA").w(0x7FFFFFFF).bytes(),
    };
    ZEBHeader h = xdrtest::header(34);
    for (const Bytes& wire : cases) {
        resourceInfoReply d;
        EXPECT_EQ(xdrtest::decode(wire, [&](XDR* x) { return xdr_resourceInfoReply(x, &d, &h); }),
                  0)
            << xdrtest::hex(wire);
        EXPECT_EQ(d.resources, nullptr);
        EXPECT_EQ(d.nRes, 0);
    }
}
