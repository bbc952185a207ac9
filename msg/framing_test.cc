// Whole messages: encoding behind the header space, and the read and write
// helpers over a real socket pair.
#include "msg/framing.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "msg/auth.h"
#include "msg/testsupport/xdrtest.h"
#include "util/errors.h"
#include "util/params.h"

using xdrtest::Wire;

namespace {

int twoInts(XDR* xdrs, int* v, ZEBHeader*) {
    return xdr_int(xdrs, &v[0]) && xdr_int(xdrs, &v[1]);
}

int sockRead(intptr_t fd, char* buf, int n) {
    int got = 0;
    while (got < n) {
        ssize_t r = read(static_cast<int>(fd), buf + got, static_cast<size_t>(n - got));
        if (r <= 0)
            break;
        got += static_cast<int>(r);
    }
    return got;
}

int sockWrite(intptr_t fd, char* buf, int n) {
    return static_cast<int>(send(static_cast<int>(fd), buf, static_cast<size_t>(n), MSG_NOSIGNAL));
}

// A writer that moves only part of what it is given.
int shortWriter(intptr_t, char*, int n) {
    return n > 10 ? 10 : n - 1;
}

struct SocketPair {
    int fd[2];
    SocketPair() { EXPECT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0); }
    ~SocketPair() {
        close(fd[0]);
        close(fd[1]);
    }
};

}  // namespace

TEST(Framing, MessageWithoutBodyIsTheHeaderAlone) {
    ZEBHeader h;
    initZEBHeader_(&h);
    h.opCode = 10;
    h.length = 99;
    auto bytes = xdrtest::encode(
        [&](XDR* x) { return xdr_encodeMsg_ZEB(x, nullptr, &h, nullptr, 0, nullptr); });
    EXPECT_EQ(bytes, Wire().w(0x000A0000).w(0x22000000).w(0).w(0).bytes());
}

TEST(Framing, KeepLengthFlagAndVersionSeenByBodyCoder) {
    ZEBHeader h;
    initZEBHeader_(&h);
    h.opCode = 3;
    h.version = 9;
    h.length = 1000;
    int body[2] = {5, 6};
    auto bytes = xdrtest::encode([&](XDR* x) {
        return xdr_encodeMsg_ZEB(x, body, &h, xdrCoder_<&twoInts>, ZEB_KEEP_LENGTH, nullptr);
    });
    EXPECT_EQ(bytes, Wire().w(0x00030000).w(0x22000000).w(1000).w(0).w(5).w(6).bytes());
}

TEST(Framing, AuthBlockGoesBeforeTheBody) {
    ZEBHeader h;
    initZEBHeader_(&h);
    h.opCode = 20;
    nqxAuth auth;
    memset(&auth, 0, sizeof(auth));
    auth.uid = 1;
    auth.gid = 2;
    strcpy(auth.userName, "ann");
    auth.kind = NQX_AUTH_IDENT;
    int body[2] = {7, 8};
    auto bytes = xdrtest::encode(
        [&](XDR* x) { return xdr_encodeMsg_ZEB(x, body, &h, xdrCoder_<&twoInts>, 0, &auth); });
    auto authBytes = Wire().w(1).w(2).s("ann").w(1).w(8).w(0).w(1);
    EXPECT_EQ(bytes, Wire()
                         .w(0x00140000)
                         .w(0x22000000)
                         .w(static_cast<uint32_t>(authBytes.size() + 8))
                         .w(0)
                         .raw(authBytes.bytes())
                         .w(7)
                         .w(8)
                         .bytes());
}

TEST(Framing, BodyThatDoesNotFitFails) {
    ZEBHeader h;
    initZEBHeader_(&h);
    int body[2] = {1, 2};
    bool ok = true;
    xdrtest::encode(
        [&](XDR* x) { return xdr_encodeMsg_ZEB(x, body, &h, xdrCoder_<&twoInts>, 0, nullptr); }, 20,
        &ok);
    EXPECT_FALSE(ok);
}

TEST(Framing, MessageRoundTripOverSocketPair) {
    SocketPair sp;
    ZEBHeader h;
    initZEBHeader_(&h);
    h.opCode = 2;
    h.refCode = 2001;
    int body[2] = {-4, 40};
    char out[64];
    ASSERT_EQ(
        writeEncodeMsg_(sp.fd[0], out, sizeof(out), &h, body, sockWrite, xdrCoder_<&twoInts>, 0),
        0);
    EXPECT_EQ(h.length, 8);

    char buf[64];
    XDR xdrs;
    xdrmem_create(&xdrs, buf, 16, XDR_DECODE);
    ZEBHeader d;
    ASSERT_EQ(readDecodeHdr_(sp.fd[1], buf, sockRead, &xdrs, &d), 0);
    xdr_destroy(&xdrs);
    EXPECT_EQ(d.opCode, 2);
    EXPECT_EQ(d.refCode, 2001);
    EXPECT_EQ(d.length, 8);

    xdrmem_create(&xdrs, buf, sizeof(buf), XDR_DECODE);
    int got[2] = {0, 0};
    ASSERT_EQ(readDecodeMsg_(sp.fd[1], buf, &d, sockRead, &xdrs, got, xdrCoder_<&twoInts>, nullptr),
              0);
    xdr_destroy(&xdrs);
    EXPECT_EQ(got[0], -4);
    EXPECT_EQ(got[1], 40);
}

TEST(Framing, HeaderAloneOverSocketPair) {
    SocketPair sp;
    ZEBHeader h;
    initZEBHeader_(&h);
    h.opCode = 10;
    h.length = 77;
    ASSERT_EQ(writeEncodeHdr_(sp.fd[0], &h, sockWrite), 0);
    EXPECT_EQ(h.length, 0);
    char buf[16];
    ASSERT_EQ(sockRead(sp.fd[1], buf, 16), 16);
    EXPECT_EQ(xdrtest::Bytes(buf, buf + 16), Wire().w(0x000A0000).w(0x22000000).w(0).w(0).bytes());
}

TEST(Framing, ShortTransfersAndUndecodableHeaders) {
    ZEBHeader h;
    initZEBHeader_(&h);
    nqerrno = 0;
    EXPECT_EQ(writeEncodeHdr_(0, &h, shortWriter), -2);
    EXPECT_EQ(nqerrno, NQE_MSG_SYS);

    char buf[64];
    nqerrno = 0;
    EXPECT_EQ(writeEncodeMsg_(0, buf, sizeof(buf), &h, nullptr, shortWriter, nullptr, 0), -2);
    EXPECT_EQ(nqerrno, NQE_MSG_SYS);

    int body[2] = {1, 2};
    nqerrno = 0;
    EXPECT_EQ(writeEncodeMsg_(0, buf, 20, &h, body, sockWrite, xdrCoder_<&twoInts>, 0), -1);
    EXPECT_EQ(nqerrno, NQE_BAD_XDR);

    // A peer that closes after 10 header bytes.
    SocketPair sp;
    ASSERT_EQ(write(sp.fd[0], "0123456789", 10), 10);
    close(sp.fd[0]);
    sp.fd[0] = dup(sp.fd[1]);
    shutdown(sp.fd[1], SHUT_WR);
    XDR xdrs;
    xdrmem_create(&xdrs, buf, 16, XDR_DECODE);
    ZEBHeader d;
    nqerrno = 0;
    EXPECT_EQ(readDecodeHdr_(sp.fd[1], buf, sockRead, &xdrs, &d), -2);
    EXPECT_EQ(nqerrno, NQE_MSG_SYS);
    xdr_destroy(&xdrs);
}

TEST(Framing, StrictHeaderWithBadCheckWordIsAnXdrError) {
    xdrtest::ParamRow strict(NQP_NQX_STRICT_CHECKING, "y");
    SocketPair sp;
    auto bad = Wire().w(0x000A0000).w(0x22000000).w(0).w(0).w(0).w(0).bytes();
    ASSERT_EQ(write(sp.fd[0], bad.data(), bad.size()), 24);
    char buf[24];
    XDR xdrs;
    xdrmem_create(&xdrs, buf, 24, XDR_DECODE);
    ZEBHeader d;
    nqerrno = 0;
    EXPECT_EQ(readDecodeHdr_(sp.fd[1], buf, sockRead, &xdrs, &d), -1);
    EXPECT_EQ(nqerrno, NQE_BAD_XDR);
    xdr_destroy(&xdrs);
}

TEST(Framing, BodyLengthFromThePeerIsCheckedBeforeReading) {
    SocketPair sp;
    ASSERT_EQ(write(sp.fd[0], "abcdefgh", 8), 8);
    char buf[32];
    const int32_t lengths[] = {-1, 33, 0x7FFFFFFF};
    for (int32_t len : lengths) {
        ZEBHeader d;
        initZEBHeader_(&d);
        d.length = len;
        XDR xdrs;
        xdrmem_create(&xdrs, buf, sizeof(buf), XDR_DECODE);
        int got[2];
        nqerrno = 0;
        EXPECT_EQ(
            readDecodeMsg_(sp.fd[1], buf, &d, sockRead, &xdrs, got, xdrCoder_<&twoInts>, nullptr),
            -1)
            << len;
        EXPECT_EQ(nqerrno, NQE_BAD_XDR);
        xdr_destroy(&xdrs);
    }
    // Nothing was consumed by the refusals: the 8 bytes are still there.
    ZEBHeader d;
    initZEBHeader_(&d);
    d.length = 8;
    XDR xdrs;
    xdrmem_create(&xdrs, buf, sizeof(buf), XDR_DECODE);
    int got[2];
    EXPECT_EQ(readDecodeMsg_(sp.fd[1], buf, &d, sockRead, &xdrs, got, xdrCoder_<&twoInts>, nullptr),
              0);
    xdr_destroy(&xdrs);
    EXPECT_EQ(got[0], 0x61626364);

    // A short body read.
    close(sp.fd[0]);
    sp.fd[0] = dup(sp.fd[1]);
    shutdown(sp.fd[1], SHUT_WR);
    xdrmem_create(&xdrs, buf, sizeof(buf), XDR_DECODE);
    nqerrno = 0;
    EXPECT_EQ(readDecodeMsg_(sp.fd[1], buf, &d, sockRead, &xdrs, got, xdrCoder_<&twoInts>, nullptr),
              -2);
    EXPECT_EQ(nqerrno, NQE_MSG_SYS);
    xdr_destroy(&xdrs);
}

// A body that fails after the authentication block decoded takes the
// block's credential with it: the caller gets nothing to free.
TEST(Framing, FailedBodyFreesTheDecodedCredential) {
    nqxAuth sent{};
    sent.uid = 7;
    strcpy(sent.userName, "alice");
    sent.kind = 2;
    char cred[] = "secret-token";
    sent.cred = cred;
    sent.credLen = static_cast<int32_t>(strlen(cred));
    ZEBHeader h;
    initZEBHeader_(&h);
    xdrtest::Bytes block = xdrtest::encode([&](XDR* x) { return xdr_nqxAuth(x, &sent, &h); });
    ASSERT_FALSE(block.empty());
    // Four body bytes where the body needs eight.
    xdrtest::Bytes msg = Wire().raw(block).w(1).bytes();
    SocketPair sp;
    ASSERT_EQ(write(sp.fd[0], msg.data(), msg.size()), static_cast<ssize_t>(msg.size()));
    char buf[256];
    XDR xdrs;
    xdrmem_create(&xdrs, buf, static_cast<u_int>(msg.size()), XDR_DECODE);
    ZEBHeader d;
    initZEBHeader_(&d);
    d.length = static_cast<int32_t>(msg.size());
    nqxAuth got{};
    int body[2];
    nqerrno = 0;
    EXPECT_EQ(readDecodeMsg_(sp.fd[1], buf, &d, sockRead, &xdrs, body, xdrCoder_<&twoInts>, &got),
              -1);
    EXPECT_EQ(nqerrno, NQE_BAD_XDR);
    EXPECT_EQ(got.cred, nullptr);
    xdr_destroy(&xdrs);
}

TEST(Framing, EncodeHeaderToBuffer) {
    ZEBHeader h;
    initZEBHeader_(&h);
    h.opCode = 9;
    h.length = 4;
    char dest[16];
    ASSERT_EQ(encodeHdrToBuf_(dest, &h), 1);
    EXPECT_EQ(xdrtest::Bytes(dest, dest + 16),
              Wire().w(0x00090000).w(0x22000000).w(4).w(0).bytes());
}
