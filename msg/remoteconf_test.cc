// The read of the master's parameter file over real loopback UDP: the
// local parameter file asks for it, a fake master answers the
// get-configuration request, and only the rows still unset are filled.
#include <gtest/gtest.h>

#include <string>

#include "msg/callroq.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"
#include "msg/testsupport/fakeroq.h"
#include "msg/testsupport/xdrtest.h"
#include "util/errors.h"
#include "util/params.h"

using fakeroq::Answer;
using fakeroq::Cluster;
using fakeroq::Daemon;
using fakeroq::Request;

namespace {

std::string askedFile(const Request& r) {
    nqxConfFile f{};
    std::string name;
    xdrtest::decode(r.body, [&](XDR* x) { return xdr_nqxConfFile(x, &f, nullptr); });
    name = f.filename;
    xdrtest::release([&](XDR* x) { return xdr_nqxConfFile(x, &f, nullptr); });
    return name;
}

}  // namespace

TEST(RemoteConf, TheMastersFileFillsOnlyUnsetRows) {
    int port = fakeroq::privateLoopbackPort();
    std::string asked;
    Daemon master("127.0.0.4", port, [&asked](const Request& r) {
        if (r.hdr.opCode != ROQ_GET_CONF)
            return std::vector<Answer>{Answer::code(7)};
        asked = askedFile(r);
        return std::vector<Answer>{
            Answer::ok(fakeroq::confFileBody("nqx.conf",
                                             "NQX_ENABLE_ZEB=N\n"
                                             "NQX_TMPDIR=/master/tmp\n"
                                             "NQX_API_RECVTIMEOUT=9\n"
                                             "NQX_RSH=/master/bin/rsh\n"
                                             "NQX_CLUSTER_NAME_UNUSED=x\n"))};
    });
    Cluster cluster(port, "NQX_GET_CONF=ROQ\nNQX_SERVER_HOSTS=hostc\n");
    ASSERT_EQ(0, cluster.status()) << nqerrno;

    EXPECT_EQ(1, master.count(ROQ_GET_CONF)) << "answered at once, no retry";
    EXPECT_EQ("nqx.conf", asked);
    ASSERT_NE(nullptr, nqParamValue(NQP_NQX_TMPDIR));
    EXPECT_STREQ("/master/tmp", nqParamValue(NQP_NQX_TMPDIR)) << "an unset row is filled";
    EXPECT_STREQ("1", nqParamValue(NQP_NQX_API_RECVTIMEOUT)) << "the local value stays";
    EXPECT_EQ(nullptr, nqParamValue(NQP_NQX_RSH)) << "no program path from the master";
}

TEST(RemoteConf, AReplyWithoutContentIsAnEmptyReply) {
    int port = fakeroq::privateLoopbackPort();
    Daemon master("127.0.0.4", port, [](const Request&) {
        return std::vector<Answer>{Answer::ok(fakeroq::confFileBody("nqx.conf", ""))};
    });
    Cluster cluster(port, "NQX_GET_CONF=ROQ\nNQX_SERVER_HOSTS=hostc\n");
    EXPECT_EQ(-1, cluster.status());
    EXPECT_EQ(NQE_INTERNAL, nqerrno.load());
}
