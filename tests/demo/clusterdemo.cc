// What a new user looks at first: three master candidates, each in a
// network namespace of its own (the test suites' NsCluster), and once a
// second what each host's library says about the master and the master's
// load table.  Ctrl-C (or SIGTERM) stops the daemons and removes the
// namespaces.  Run by scripts/demo.sh, as root.
//
// With "-d conf_dir" it makes no cluster: it watches the one that
// conf_dir's nqx.conf names, from this host (or the host "-m host"
// names), through the same library calls: the cluster, its master, and the
// master's load table of every host, once every "-i seconds" (default 2).
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "msg/header.h"
#include "msg/namecache.h"
#include "msg/xdrutil.h"
#include "tests/support/nsclient.h"
#include "util/errors.h"
#include "util/params.h"

namespace {

volatile sig_atomic_t stopNow = 0;

void onSignal(int) {
    stopNow = 1;
}

// Sleeps up to ms, waking early on a stop.
void napMs(int ms) {
    for (int waited = 0; waited < ms && !stopNow; waited += 50)
        usleep(50000);
}

// The library's own text of an error number, and the number.
std::string libraryText(int code) {
    nqerrno = code;
    return std::string(nq_errtext()) + " (library error " + std::to_string(code) + ")";
}

// The rows in the order of the cluster's hosts (a load reply lists them
// best first, which changes from one second to the next).  A failed
// request is told with the library's text and whom it asked.
void printTable(const testutil::ClientLoad& load, const std::vector<std::string>& hosts,
                const std::string& asked) {
    if (load.err != 0) {
        // The usual cause: the watcher runs as a host the cluster does not
        // have (this machine's name where the cluster's hosts are virtual).
        const char* hint =
            load.err == NQE_BAD_HOST ? " (watch as a host of the cluster: -m host)" : "";
        printf("  load request failed: %s; asked %s%s\n", libraryText(load.err).c_str(),
               asked.c_str(), hint);
        return;
    }
    printf("  %-10s %-6s", "HOST", "STATUS");
    for (const std::string& name : load.indices)
        printf(" %8s", name.c_str());
    printf("\n");
    auto rank = [&hosts](const std::string& host) {
        return std::find(hosts.begin(), hosts.end(), host) - hosts.begin();
    };
    std::vector<testutil::ClientLoadRow> rows = load.rows;
    std::stable_sort(rows.begin(), rows.end(),
                     [&](const testutil::ClientLoadRow& a, const testutil::ClientLoadRow& b) {
                         const auto ra = rank(a.host), rb = rank(b.host);
                         return ra != rb ? ra < rb : a.host < b.host;
                     });
    for (const testutil::ClientLoadRow& r : rows) {
        printf("  %-10s %-6s", r.host.c_str(), (r.status & 0x10000) != 0 ? "unavail" : "ok");
        for (float v : r.li) {
            if (v >= 2147483648.0f || std::isnan(v))
                printf(" %8s", "-");
            else
                printf(" %8.3g", v);
        }
        printf("\n");
    }
}

void usage(const char* prog) {
    fprintf(stderr,
            "usage: %s                      three hosts in network namespaces (root)\n"
            "       %s -d conf_dir [-m host] [-i seconds]   watch the cluster of conf_dir\n",
            prog, prog);
}

// A load request answers at most the hosts it asks for: as many as a
// cluster has.
constexpr int kEveryHost = 65536;

// Watches the cluster whose nqx.conf is in confDir until a stop.
int watchCluster(const char* confDir, const char* host, int seconds) {
    setenv("NQX_ENVDIR", confDir, 1);
    if (host != nullptr)
        setenv("VIRTUAL_HOSTNAME", host, 1);
    if (initenv_(nullptr, nullptr) != 0) {
        fprintf(stderr, "watch: cannot read %s/nqx.conf (library error %d)\n", confDir,
                static_cast<int>(nqerrno));
        return 1;
    }
    const char* me = nq_getmyhostname2();
    const std::string self = me != nullptr ? me : "";
    // The port the library asks on: the setting, else the services entry.
    const char* portSetting = nqParamValue(NQP_NQX_ROQ_PORT);
    if (portSetting == nullptr)
        portSetting = nqParamValue(NQP_ZEB_ROQ_PORT);
    const std::string port = portSetting != nullptr
                                 ? std::string("port ") + portSetting
                                 : std::string("the port of the services entry roq/udp");
    const std::string askedHere = "the daemon of " + self + " on " + port;
    printf("watching from host %s with %s/nqx.conf, every %d s.  Ctrl-C stops.\n", self.c_str(),
           confDir, seconds);
    while (!stopNow) {
        const time_t now = time(nullptr);
        char stamp[32];
        strftime(stamp, sizeof stamp, "%H:%M:%S", localtime(&now));
        printf("\n== %s\n", stamp);
        const char* cluster = nq_getclustername();
        if (cluster != nullptr) {
            printf("  cluster: %s\n", cluster);
        } else {
            printf("  cluster: (no answer: %s; asked %s)\n",
                   libraryText(static_cast<int>(nqerrno)).c_str(), askedHere.c_str());
        }
        const char* master = cluster != nullptr ? nq_getmastername() : nullptr;
        if (master == nullptr && cluster != nullptr) {
            printf("  master:  (none: %s; asked %s)\n",
                   libraryText(static_cast<int>(nqerrno)).c_str(), askedHere.c_str());
        } else {
            printf("  master:  %s\n", master != nullptr ? master : "(not asked)");
        }
        if (master == nullptr) {
            printf("  load table: no master to ask\n");
            napMs(seconds * 1000);
            continue;
        }
        const std::string masterName = master;
        testutil::ClientLoad load;
        loadReply rep = {};
        load.err = testutil::nsclientdetail::decide(ROQ_LOAD_REQ, self, "", kEveryHost, 0, &rep,
                                                    xdrCoder_<&xdr_loadReply>);
        std::vector<std::string> hosts;
        if (load.err == 0) {
            for (int k = 0; k < rep.nIndx; k++)
                load.indices.push_back(rep.indicies[k]);
            for (int h = 0; h < rep.nHosts; h++) {
                testutil::ClientLoadRow r;
                r.host = rep.loadMatrix[h].hostName;
                r.status = static_cast<uint32_t>(rep.loadMatrix[h].status[0]);
                r.li.assign(rep.loadMatrix[h].li, rep.loadMatrix[h].li + rep.nIndx);
                load.rows.push_back(r);
                hosts.push_back(r.host);
            }
            std::sort(hosts.begin(), hosts.end());
            // A watcher runs for days: each reply is given back.
            ZEBHeader hdr;
            initZEBHeader_(&hdr);
            runXdrFree_(xdrCoder_<&xdr_loadReply>, &rep, &hdr);
        }
        printf("  load table at the master (%zu hosts):\n", load.rows.size());
        printTable(load, hosts, "the master " + masterName + " on " + port + " as " + self);
        napMs(seconds * 1000);
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    setvbuf(stdout, nullptr, _IOLBF, 0);

    const char* confDir = nullptr;
    const char* host = nullptr;
    int seconds = 2;
    for (int i = 1; i < argc; i++) {
        const bool hasNext = i + 1 < argc;
        if (strcmp(argv[i], "-d") == 0 && hasNext) {
            confDir = argv[++i];
        } else if (strcmp(argv[i], "-m") == 0 && hasNext) {
            host = argv[++i];
        } else if (strcmp(argv[i], "-i") == 0 && hasNext) {
            seconds = atoi(argv[++i]);
            if (seconds < 1 || seconds > 3600) {
                usage(argv[0]);
                return 2;
            }
        } else {
            usage(argv[0]);
            return strcmp(argv[i], "-h") == 0 || strcmp(argv[i], "--help") == 0 ? 0 : 2;
        }
    }
    if (confDir != nullptr)
        return watchCluster(confDir, host, seconds);
    if (host != nullptr) {
        usage(argv[0]);
        return 2;
    }

    const int n = 3;
    testutil::NsCluster c(n,
                          "EXINTERVAL=1\nEROQ_POLL_INTERVAL=0.5\nHOST_INACTIVITY_LIMIT=2\n"
                          "MASTER_INACTIVITY_LIMIT=1\nRETRY_LIMIT=1\nPROBE_TIMEOUT=1\n");
    if (!c.ok()) {
        fprintf(stderr, "demo: cannot build the cluster: %s (run as root)\n", c.why().c_str());
        return 1;
    }
    for (int i = 0; i < n; i++) {
        if (!c.start(i)) {
            fprintf(stderr, "demo: cannot start %s\n", c.node(i).name.c_str());
            return 1;
        }
        printf("started %s at %s in namespace %s\n", c.node(i).name.c_str(), c.node(i).addr.c_str(),
               c.node(i).ns.c_str());
    }
    printf("configuration in %s; the first candidate takes over after about 6 s.  Ctrl-C stops.\n",
           c.confDir().c_str());
    while (!stopNow) {
        const time_t now = time(nullptr);
        char stamp[32];
        strftime(stamp, sizeof stamp, "%H:%M:%S", localtime(&now));
        printf("\n== %s\n", stamp);
        std::string asker;  // the master as the first host's library names it
        std::vector<std::string> hosts;
        for (int i = 0; i < n && !stopNow; i++) {
            const std::string m = testutil::clientMaster(c, i);
            printf("  %-10s master: %s\n", c.node(i).name.c_str(),
                   m.empty() ? "(none yet)" : m.c_str());
            if (i == 0)
                asker = m;
            hosts.push_back(c.node(i).name);
        }
        if (stopNow)
            break;
        if (asker.empty()) {
            // Before the election there is nobody to ask: no request, no
            // library error.
            printf("  load table: waiting for a master\n");
            napMs(1000);
            continue;
        }
        const testutil::ClientLoad load = testutil::clientLoad(c, 0, "", n);
        if (stopNow)
            break;
        printf("  load table at the master (asked from %s):\n", c.node(0).name.c_str());
        printTable(load, hosts, "the master " + asker + " from " + c.node(0).name);
        napMs(1000);
    }
    printf("\nstopping the daemons and removing the namespaces\n");
    return 0;
}
