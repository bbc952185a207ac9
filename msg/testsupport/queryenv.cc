// The surroundings of the query-call tests.  See queryenv.h.
#include "msg/testsupport/queryenv.h"

#include <netdb.h>

#include <cstdlib>

#include "msg/initenv.h"
#include "msg/namecache.h"
#include "platform/registry.h"
#include "util/errors.h"
#include "util/params.h"

namespace queryenv {

const char* const kHostsFile =
    "127.0.0.1 hosta\n"
    "127.0.0.2 hostb\n"
    "127.0.0.3 hostc\n";

namespace {
int noDns(const char*, int, nsAnswer*) {
    return EAI_NONAME;
}
}  // namespace

bool Env::setUp(const fakeroqd::Daemon& daemon, std::string* why) {
    // The time-outs are budgets for the stand-in's answers, which always
    // come: on a busy machine its thread may be slow to run, never silent.
    // Every wait of an exchange has one (the connection, the answer, and
    // the rest of a message begun, whose default is a fixed 20 s).
    const std::string timeout = std::to_string((testutil::scaledMs(3000) + 999) / 1000);
    testutil::writeFile(dir_.file("hosts"), kHostsFile);
    testutil::writeFile(dir_.file("nqx.conf"),
                        "NQX_CONFDIR=" + dir_.path() + "\nNQX_SERVERDIR=" + dir_.path() +
                            "\nNQX_ENABLE_ZEB=N\nNQX_ROQ_PORT=" + std::to_string(daemon.port()) +
                            "\nNQX_API_RECVTIMEOUT=" + timeout + "\nNQX_API_CONNTIMEOUT=" +
                            timeout + "\nNQX_IO_TIMEOUT=" + timeout + "\n");
    testutil::writeFile(dir_.file("registry"), "");
    pfRegistrySetPath(dir_.file("registry").c_str());
    setenv("NQX_ENVDIR", dir_.path().c_str(), 1);
    unsetenv("VIRTUAL_HOSTNAME");
    ns_setResolver_(noDns);
    if (initenv_(nullptr, nullptr) != 0) {
        *why = "initenv_ failed: " + std::to_string(nqerrno);
        return false;
    }
    ns_setMyHostName_(1, "hosta");
    return true;
}

}  // namespace queryenv
