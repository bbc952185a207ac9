// Tests and benchmarks only: a cluster of real daemons, each in a network
// and UTS namespace of its own, so that each has its own host name (from
// the kernel, as on a real host) and its own address, and all serve one
// port.
//
// Layout (tag t = the test process's pid, so parallel test processes never
// meet; what a killed one left is removed by the next):
//   hub namespace "rqhub<t>" with a bridge "rqbr" at 10.210.x.254/24;
//   node i (0-based) in namespace "rqn<t>_<i>", host name "rqnode<i+1>",
//   address 10.210.x.(i+1)/24 on a veth pair whose other end is enslaved to
//   the bridge.  The test talks to the daemons from the hub namespace.
//
// The configuration (one directory shared by every node): nqx.conf with
// the port and the master list (every node is a master candidate, in node
// order, unless the caller names fewer candidates), the hosts file that
// names the nodes, nqx.shared and the cluster file, whose Parameters
// section carries the caller's short intervals.
//
// Use: NsCluster c(3, "EXINTERVAL=1\n..."); if (!c.ok()) ROQ_SKIP_OR_FAIL()
// << c.why() (tests/support/skiporfail.h: a failure as root, where the
// namespaces can always be made, and why() names the command that failed);
// c.start(0); ... c.waitUntil(ms, pred).  Each node's local
// services get a run directory of their own (runDir(i)).  A node setup
// (setNodeSetup) is a shell command run as root in the node's namespaces,
// which then include a private mount namespace, before its daemon starts
// (e.g. a bind mount the daemon alone must see).  Cutting a node off
// (cut) takes its bridge port down; rejoin brings it back.  The destructor
// stops every daemon and removes every namespace and link.
//
// A program on a node (onNode) runs in a child inside the node's network
// namespace and a UTS namespace of its own named as the node, with the
// cluster's configuration as its environment: the library's query calls
// made there are a user's on that host.  failOnLogErrors(report) makes the
// destructor report every line at LOG_ERR or worse in any node's log, less
// the texts passed to allowLogError (a test fails on each).
//
// No test framework here: the benchmarks start their clusters with it too.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "msg/initenv.h"
#include "msg/records_cluster.h"
#include "msg/reqcode.h"
#include "tests/support/daemonproc.h"
#include "tests/support/netns.h"
#include "tests/support/testutil.h"
#include "util/params.h"

namespace testutil {

class NsCluster {
  public:
    struct Node {
        std::string name;     // host name inside its UTS namespace
        std::string ns;       // network namespace
        std::string addr;     // its address
        std::string hubLink;  // its veth end on the bridge
        pid_t pid = -1;
        size_t outFrom = 0;  // where the running daemon's output begins
    };

    // nodes master candidates; params are the Parameters section's lines,
    // confExtra further lines of nqx.conf.
    NsCluster(int nodes, const std::string& params, const std::string& confExtra = "")
        : NsCluster(std::vector<int>{}, nodes, params, confExtra, -1) {}
    // nodes hosts, the first `candidates` of them master candidates.
    NsCluster(int nodes, const std::string& params, int candidates,
              const std::string& confExtra = "")
        : NsCluster(std::vector<int>{}, nodes, params, confExtra, candidates) {}
    // Several clusters, "ns1", "ns2" ...: sizes[k] nodes (in node order) in
    // cluster k, whose first node is its server in the shared file.  Each
    // cluster has a configuration directory of its own whose master list
    // names its nodes; every directory holds every cluster file.  confExtra
    // goes into every cluster's nqx.conf.
    NsCluster(const std::vector<int>& sizes, const std::string& params,
              const std::string& confExtra = "")
        : NsCluster(sizes, total(sizes), params, confExtra, -1) {}

  private:
    static int total(const std::vector<int>& sizes) {
        int n = 0;
        for (int k : sizes)
            n += k;
        return n;
    }
    NsCluster(const std::vector<int>& sizes, int nodes, const std::string& params,
              const std::string& confExtra, int candidates) {
        candidates_ = candidates;
        for (size_t k = 0; k < sizes.size(); k++)
            for (int i = 0; i < sizes[k]; i++)
                clusterOf_.push_back(static_cast<int>(k));
        for (size_t k = 1; k < sizes.size(); k++)
            extraConf_.push_back(std::make_unique<TempDir>());
        if (access(binary().c_str(), X_OK) != 0) {
            why_ = "no daemon binary at " + binary();
            return;
        }
        for (const char* tool : {"ip", "unshare"})
            if (!runCommand(std::string("command -v ") + tool + " >/dev/null")) {
                const char* path = getenv("PATH");
                why_ = std::string("no ") + tool + " on the PATH (" + (path ? path : "unset") +
                       "): it makes the namespaces";
                return;
            }
        sweepDeadTestNetns();
        const std::string tag = std::to_string(getpid());
        sub_ = std::to_string(getpid() % 250 + 1);
        hub_ = "rqhub" + tag;
        hubAddr_ = "10.210." + sub_ + ".254";
        auto step = [this](const std::string& cmd) { return runCommand(cmd, &why_); };
        made_ = step("ip netns add " + hub_);
        bool ok = made_ && step("ip -n " + hub_ + " link set lo up") &&
                  step("ip -n " + hub_ + " link add rqbr type bridge") &&
                  step("ip -n " + hub_ + " addr add " + hubAddr_ + "/24 dev rqbr") &&
                  step("ip -n " + hub_ + " link set rqbr up");
        for (int i = 0; ok && i < nodes; i++) {
            Node n;
            n.name = "rqnode" + std::to_string(i + 1);
            n.ns = "rqn" + tag + "_" + std::to_string(i);
            n.addr = "10.210." + sub_ + "." + std::to_string(i + 1);
            n.hubLink = "rqp" + std::to_string(i);
            const std::string inner = "rqi" + std::to_string(i);
            nodes_.push_back(n);
            ok = step("ip netns add " + n.ns) &&
                 step("ip -n " + hub_ + " link add " + n.hubLink + " type veth peer name " + inner +
                      " netns " + n.ns) &&
                 step("ip -n " + hub_ + " link set " + n.hubLink + " master rqbr") &&
                 step("ip -n " + hub_ + " link set " + n.hubLink + " up") &&
                 step("ip -n " + n.ns + " addr add " + n.addr + "/24 dev " + inner) &&
                 step("ip -n " + n.ns + " link set " + inner + " up") &&
                 step("ip -n " + n.ns + " link set lo up");
        }
        if (!ok)
            return;  // why_ names the command that failed
        port_ = claimPort(36888);
        params_ = params;
        confExtra_ = confExtra;
        dynamic_.assign(nodes_.size(), false);
        writeFiles(params, confExtra);
        ok_ = true;
    }

  public:
    ~NsCluster() {
        for (size_t i = 0; i < nodes_.size(); i++)
            stop(static_cast<int>(i));
        if (report_)
            for (size_t i = 0; i < nodes_.size(); i++)
                for (const std::string& line : errorLines(static_cast<int>(i)))
                    report_(nodes_[i].name + " logged an error: " + line);
        for (const Node& n : nodes_)
            runCommand("ip netns del " + n.ns + " 2>/dev/null");
        if (made_)
            runCommand("ip netns del " + hub_ + " 2>/dev/null");
        releasePort(port_);
    }
    NsCluster(const NsCluster&) = delete;
    NsCluster& operator=(const NsCluster&) = delete;

    bool ok() const { return ok_; }
    const std::string& why() const { return why_; }
    int port() const { return port_; }
    const Node& node(int i) const { return nodes_[static_cast<size_t>(i)]; }
    const std::string& hubAddr() const { return hubAddr_; }
    const std::string& hub() const { return hub_; }
    std::string confDir() const { return conf_.path(); }
    // The configuration directory of node i's cluster.
    std::string confDirOf(int i) const {
        const int k = clusterOf_.empty() ? 0 : clusterOf_[static_cast<size_t>(i)];
        return k == 0 ? conf_.path() : extraConf_[static_cast<size_t>(k - 1)]->path();
    }
    std::string runDir(int i) const { return logs_.path() + "/run." + node(i).name; }
    // Node i stays out of the cluster file (one cluster only): the hosts
    // file names it, but it must join at run time as a dynamic host.
    void makeDynamic(int i) {
        dynamic_[static_cast<size_t>(i)] = true;
        writeFiles(params_, confExtra_);
    }
    // Further lines of nqx.conf (one cluster only), e.g. paths under
    // confDir().
    void addConfLines(const std::string& lines) {
        confExtra_ += lines;
        writeFiles(params_, confExtra_);
    }
    // Several clusters: only the first n nodes of each are its master
    // candidates.
    void limitCandidatesPerCluster(int n) {
        clusterCandidates_ = n;
        writeFiles(params_, confExtra_);
    }
    void setNodeSetup(const std::string& shellCommand) { setup_ = shellCommand; }
    // Node i's daemon gets key=value in its environment from its next
    // start on (e.g. ROQ_TEST_START_PAUSE_MS for a longer start-up pause).
    void setNodeEnv(int i, const std::string& key, const std::string& value) {
        nodeEnv_[i][key] = value;
    }

    // Starts node i's daemon in its namespaces under its own host name.
    bool start(int i) {
        Node& n = nodes_[static_cast<size_t>(i)];
        if (n.pid > 0)
            return true;
        const std::string out = logs_.file("stderr." + n.name);
        n.outFrom = readFile(out).size();
        // ip and unshare exec in turn, so the pid is the daemon's own.
        std::vector<std::string> args = {"/usr/bin/ip", "netns", "exec", n.ns, "unshare", "--uts"};
        if (!setup_.empty())
            args.insert(args.end(), {"--mount", "--propagation", "private"});
        args.insert(args.end(), {"/bin/sh", "-c",
                                 "hostname \"$0\" && " + (setup_.empty() ? "" : setup_ + " && ") +
                                     "exec \"$1\" -d \"$2\"",
                                 n.name, binary(), confDirOf(i)});
        std::map<std::string, std::string> env = {{"NQX_RUNDIR", runDir(i)}};
        if (auto e = nodeEnv_.find(i); e != nodeEnv_.end())
            env.insert(e->second.begin(), e->second.end());
        return spawnWithOutput(&n.pid, args, childEnvironment(env, {"VIRTUAL_HOSTNAME"}), out, out,
                               O_APPEND) == 0;
    }
    // Starts node i's daemon and waits until it serves (its start line,
    // printed once its sockets are open) or ends, within timeoutMs.  Nodes
    // started one after another with it come up in that order however
    // slowly a loaded machine runs each exec: a candidate that came up
    // before the better ones would find them silent and take over first.
    bool startServing(int i, long timeoutMs = 60000) {
        if (!start(i))
            return false;
        const Node& n = nodes_[static_cast<size_t>(i)];
        const std::string out = logs_.file("stderr." + n.name);
        const size_t from = n.outFrom;
        return waitUntil(timeoutMs,
                         [&] {
                             return readFile(out).find("started in cluster", from) !=
                                        std::string::npos ||
                                    !alive(i);
                         }) >= 0 &&
               alive(i);
    }
    // Ends node i's daemon at once (a crash).
    void kill(int i) {
        Node& n = nodes_[static_cast<size_t>(i)];
        if (n.pid <= 0)
            return;
        ::kill(n.pid, SIGKILL);
        waitpid(n.pid, nullptr, 0);
        n.pid = -1;
    }
    // Stops node i's daemon: SIGTERM, then SIGKILL after 5 s.
    void stop(int i) {
        Node& n = nodes_[static_cast<size_t>(i)];
        if (n.pid <= 0)
            return;
        ::kill(n.pid, SIGTERM);
        int status = 0;
        pid_t got = 0;
        for (Deadline d(std::chrono::seconds(5));
             !d.passed() && (got = waitpid(n.pid, &status, WNOHANG)) == 0;)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (got != n.pid) {
            kill(i);
            return;
        }
        n.pid = -1;
        checkDaemonLeaks(n.name, logs_.file("stderr." + n.name), n.outFrom);
    }
    bool alive(int i) const {
        pid_t pid = nodes_[static_cast<size_t>(i)].pid;
        return pid > 0 && waitpid(pid, nullptr, WNOHANG) == 0;
    }
    // Node i loses (cut) or regains (rejoin) its link to every other node.
    bool cut(int i) {
        return runCommand("ip -n " + hub_ + " link set " + node(i).hubLink + " down");
    }
    bool rejoin(int i) {
        return runCommand("ip -n " + hub_ + " link set " + node(i).hubLink + " up");
    }

    // The master as node i's daemon names it (master-information request
    // from the hub), "" when it names none or does not answer within 1 s.
    std::string masterSeenBy(int i) {
        return inNetnsText(hub_, [&]() -> std::string {
            UdpClient c(hubAddr_.c_str());
            if (!c.bound())
                return "";
            c.send(ROQ_GET_MASTINFO1, node(i).addr.c_str(), static_cast<uint16_t>(port_));
            for (Deadline d(std::chrono::seconds(1)); !d.passed();) {
                if (auto r = c.reply()) {
                    if (r->hdr.opCode != ROQE_NO_ERR)
                        return "";
                    XDR x;
                    xdrmem_create(&x, r->body.data(), static_cast<u_int>(r->body.size()),
                                  XDR_DECODE);
                    masterInfo info = {};
                    const bool ok = xdr_masterInfo(&x, &info) != 0;
                    xdr_destroy(&x);
                    return ok ? info.hostName : "";
                }
                usleep(10000);
            }
            return "";
        });
    }
    // true when every node in nodes names master.
    bool allSee(const std::vector<int>& nodes, const std::string& master) {
        for (int i : nodes)
            if (masterSeenBy(i) != master)
                return false;
        return true;
    }
    std::string log(int i) const {
        return readFile(logs_.file("roq.log." + node(i).name + ".txt"));
    }
    std::string logs() const {
        std::string all;
        for (size_t i = 0; i < nodes_.size(); i++)
            all += "---- " + nodes_[i].name + "\n" + log(static_cast<int>(i)) +
                   readFile(logs_.file("stderr." + nodes_[i].name));
        return all;
    }

    // Lines of node i's log written at LOG_ERR or a more severe level
    // (the level follows the "pid:tid" field), less the allowed ones.
    std::vector<std::string> errorLines(int i) const {
        std::vector<std::string> found;
        std::istringstream in(log(i));
        size_t offset = 0;
        for (std::string line; std::getline(in, line); offset += line.size() + 1) {
            std::istringstream words(line);
            std::string prev, word;
            int level = -1;
            while (level < 0 && words >> word) {
                if (isPidTid(prev) && word.size() == 1 &&
                    isdigit(static_cast<unsigned char>(word[0])))
                    level = word[0] - '0';
                prev = word;
            }
            if (level < 0 || level > 3)
                continue;
            bool allowed = false;
            for (const std::string& a : allowed_)
                allowed = allowed || line.find(a) != std::string::npos;
            for (const auto& a : allowedSoFar_)
                allowed = allowed || (offset < a.second[static_cast<size_t>(i)] &&
                                      line.find(a.first) != std::string::npos);
            if (!allowed)
                found.push_back(line);
        }
        return found;
    }
    // The election logs its probes at LOG_ERR while no master answers (at
    // start and after a master is lost): those lines are its normal road,
    // not failures, and are allowed.
    void failOnLogErrors(std::function<void(const std::string&)> report) {
        report_ = std::move(report);
        allowed_.push_back("probeMasterTcp: Last master is  UNKNOWN");
        allowed_.push_back(": Attempting to probe master candidate ");
    }
    void allowLogError(const std::string& text) { allowed_.push_back(text); }
    // Allows text only in what each node has logged until now.
    void allowLogErrorSoFar(const std::string& text) {
        std::vector<size_t> sizes;
        for (size_t i = 0; i < nodes_.size(); i++)
            sizes.push_back(log(static_cast<int>(i)).size());
        allowedSoFar_.push_back({text, sizes});
    }
    // Called once the cluster has come up.  A cluster that starts one node
    // at a time logs, while it comes up, what it sent the nodes not started
    // yet: the election's probes of candidates that do not listen yet, and
    // the first master's announcements, which in the TCP modes fail with a
    // refused connect however soon the node follows.  Those lines are
    // allowed in what was logged until now; a test's own steps are judged
    // from then on.
    void allowStartProbeFailures() {
        for (const Node& n : nodes_) {
            allowLogErrorSoFar(": chanConnectExt_(" + n.addr + ") failed");
            for (const char* request : {"1", "2"})
                allowLogErrorSoFar(std::string("Failed to send request ") + request +
                                   " to ROQ on " + n.name + ":");
        }
    }
    // A scenario that kills node i or cuts links expects the others'
    // connects to it (election probes) to fail, and they log so.
    void allowProbeFailuresOf(int i) {
        allowed_.push_back(": chanConnectExt_(" + node(i).addr + ") failed");
    }

    // fn run as a program on node i (see above); its text (at most 4 KiB
    // is guaranteed to pass).  The library reads its cluster's nqx.conf.
    std::string onNode(int i, const std::function<std::string()>& fn) {
        const Node& n = node(i);
        const std::string conf = confDirOf(i);
        return inNetnsText(n.ns, [&]() -> std::string {
            if (unshare(CLONE_NEWUTS) != 0 || sethostname(n.name.data(), n.name.size()) != 0)
                return "";
            unsetenv("VIRTUAL_HOSTNAME");
            setenv("NQX_ENVDIR", conf.c_str(), 1);
            resetConfEnv_();
            if (initenv_(nullptr, nullptr) != 0)
                return "";
            return fn();
        });
    }

    // Polls pred every 100 ms until it holds or timeoutMs (what a quiet
    // machine needs, scaled by timeFactor()) passed: the milliseconds it
    // took, or -1.
    static long waitUntil(long timeoutMs, const std::function<bool()>& pred) {
        timeoutMs = scaledMs(timeoutMs);
        const auto start = std::chrono::steady_clock::now();
        for (;;) {
            const long ms = static_cast<long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                                  std::chrono::steady_clock::now() - start)
                                                  .count());
            if (pred())
                return ms;
            if (ms > timeoutMs)
                return -1;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    }

    // fn run in a child inside the namespace; its text.
    static std::string inNetnsText(const std::string& ns, const std::function<std::string()>& fn) {
        return childText([&]() -> std::string {
            const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0 || setns(fd, CLONE_NEWNET) != 0)
                return "";
            return fn();
        });
    }

  private:
    static bool isPidTid(const std::string& w) {
        const size_t colon = w.find(':');
        return colon != std::string::npos && colon > 0 && colon + 1 < w.size() &&
               w.find_first_not_of("0123456789:") == std::string::npos &&
               w.find(':', colon + 1) == std::string::npos;
    }
    void writeFiles(const std::string& params, const std::string& confExtra) {
        if (!clusterOf_.empty()) {
            writeClusterFiles(params, confExtra);
            return;
        }
        std::string list, hosts, hostLines;
        for (size_t i = 0; i < nodes_.size(); i++) {
            const Node& n = nodes_[i];
            if (candidates_ < 0 || static_cast<int>(i) < candidates_)
                list += (list.empty() ? "" : " ") + n.name;
            hosts += n.addr + " " + n.name + "\n";
            if (!dynamic_[i])
                hostLines += n.name + " X64 NTX64 1 (linux)\n";
        }
        writeFile(conf_.file("nqx.conf"),
                  "NQX_ENABLE_ZEB=n\nNQX_CONFDIR=" + conf_.path() +
                      "\nNQX_SERVERDIR=" + conf_.path() + "\nNQX_LOGDIR=" + logs_.path() +
                      "\nNQX_LOG_MASK=LOG_DEBUG\nNQX_DEBUG_ROQ=\"LC_COMM\"\nNQX_ROQ_PORT=" +
                      std::to_string(port_) + "\nNQX_MASTER_LIST=\"" + list + "\"\n" +
                      "NQX_API_RECVTIMEOUT=2\nNQX_API_CONNTIMEOUT=2\n" + confExtra);
        writeFile(conf_.file("hosts"), hosts);
        writeFile(conf_.file("nqx.shared"),
                  "Begin HostType\nTYPENAME\nNTX64\nEnd HostType\n"
                  "Begin HostModel\nMODELNAME CPUFACTOR ARCHITECTURE\n"
                  "X64 60 (EM64T_2400_IntelRXeon)\nEnd HostModel\n"
                  "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
                  "linux Boolean - - (Linux)\nEnd Resource\n"
                  "Begin Cluster\nCLUSTERNAME SERVERS\nns1 (" +
                      nodes_[0].name + ")\nEnd Cluster\n");
        writeFile(conf_.file("nqx.cluster.ns1"),
                  "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n"
                  "Begin Parameters\n" +
                      params +
                      "End Parameters\n"
                      "Begin Host\nHOSTNAME model type server RESOURCES\n" +
                      hostLines + "End Host\n");
    }

    // One configuration directory per cluster.
    void writeClusterFiles(const std::string& params, const std::string& confExtra) {
        const int clusters = static_cast<int>(extraConf_.size()) + 1;
        std::string hosts, clusterLines;
        std::vector<std::string> lists(static_cast<size_t>(clusters)),
            hostLines(static_cast<size_t>(clusters));
        for (size_t i = 0; i < nodes_.size(); i++) {
            const size_t k = static_cast<size_t>(clusterOf_[i]);
            hosts += nodes_[i].addr + " " + nodes_[i].name + "\n";
            if (lists[k].empty())
                clusterLines += "ns" + std::to_string(k + 1) + " (" + nodes_[i].name + ")\n";
            if (clusterCandidates_ < 0 ||
                std::count(lists[k].begin(), lists[k].end(), ' ') + (lists[k].empty() ? 0 : 1) <
                    clusterCandidates_)
                lists[k] += (lists[k].empty() ? "" : " ") + nodes_[i].name;
            hostLines[k] += nodes_[i].name + " X64 NTX64 1 (linux)\n";
        }
        for (int k = 0; k < clusters; k++) {
            const std::string dir = confDirOf(k == 0 ? 0 : firstNodeOf(k));
            writeFile(
                dir + "/nqx.conf",
                "NQX_ENABLE_ZEB=n\nNQX_CONFDIR=" + dir + "\nNQX_SERVERDIR=" + dir +
                    "\nNQX_LOGDIR=" + logs_.path() +
                    "\nNQX_LOG_MASK=LOG_DEBUG\nNQX_DEBUG_ROQ=\"LC_COMM LC_MULTI\"\nNQX_ROQ_PORT=" +
                    std::to_string(port_) + "\nNQX_MASTER_LIST=\"" + lists[static_cast<size_t>(k)] +
                    "\"\n" + "NQX_API_RECVTIMEOUT=2\nNQX_API_CONNTIMEOUT=2\n" + confExtra);
            writeFile(dir + "/hosts", hosts);
            writeFile(dir + "/nqx.shared",
                      "Begin HostType\nTYPENAME\nNTX64\nEnd HostType\n"
                      "Begin HostModel\nMODELNAME CPUFACTOR ARCHITECTURE\n"
                      "X64 60 (EM64T_2400_IntelRXeon)\nEnd HostModel\n"
                      "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
                      "linux Boolean - - (Linux)\nEnd Resource\n"
                      "Begin Cluster\nCLUSTERNAME SERVERS\n" +
                          clusterLines + "End Cluster\n");
            for (int j = 0; j < clusters; j++)
                writeFile(dir + "/nqx.cluster.ns" + std::to_string(j + 1),
                          "Begin ClusterAdmins\nAdministrators = root\nEnd ClusterAdmins\n"
                          "Begin Parameters\n" +
                              params +
                              "End Parameters\n"
                              "Begin Host\nHOSTNAME model type server RESOURCES\n" +
                              hostLines[static_cast<size_t>(j)] + "End Host\n");
        }
    }
    int firstNodeOf(int k) const {
        for (size_t i = 0; i < clusterOf_.size(); i++)
            if (clusterOf_[i] == k)
                return static_cast<int>(i);
        return 0;
    }

    std::vector<int> clusterOf_;  // node -> cluster; empty for one cluster
    std::vector<std::unique_ptr<TempDir>> extraConf_;
    std::vector<Node> nodes_;
    std::vector<bool> dynamic_;
    std::map<int, std::map<std::string, std::string>> nodeEnv_;
    std::string params_, confExtra_;
    std::string hub_, hubAddr_, sub_, why_, setup_;
    bool made_ = false, ok_ = false;
    std::function<void(const std::string&)> report_;
    std::vector<std::string> allowed_;
    std::vector<std::pair<std::string, std::vector<size_t>>> allowedSoFar_;
    int port_ = 0;
    int candidates_ = -1;
    int clusterCandidates_ = -1;
    TempDir conf_, logs_;
};

}  // namespace testutil
