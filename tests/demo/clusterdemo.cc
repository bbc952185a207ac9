// What a new user looks at first: three master candidates, each in a
// network namespace of its own (the test suites' NsCluster), and once a
// second what each host's library says about the master and the master's
// load table.  Ctrl-C (or SIGTERM) stops the daemons and removes the
// namespaces.  Run by scripts/demo.sh, as root.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <ctime>
#include <string>
#include <vector>

#include "tests/support/nsclient.h"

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

// The rows in the order of the cluster's hosts (a load reply lists them
// best first, which changes from one second to the next).
void printTable(const testutil::ClientLoad& load, const std::vector<std::string>& hosts) {
    if (load.err != 0) {
        printf("  load request failed: library error %d\n", load.err);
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

}  // namespace

int main() {
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sa.sa_flags = SA_RESTART;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    sigaction(SIGHUP, &sa, nullptr);
    setvbuf(stdout, nullptr, _IOLBF, 0);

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
        printTable(load, hosts);
        napMs(1000);
    }
    printf("\nstopping the daemons and removing the namespaces\n");
    return 0;
}
