// A master and many hosts that report to it, simulated: the real daemon runs
// as h0 in a network namespace of its own, and a load-update generator in a
// second namespace, where every address of 10.1.0.0/16 is local, sends each
// simulated host's static information and load vectors from that host's
// own address and the daemons' port, as the host's daemon would.  The
// generator reads the master's announcements too and answers a SEND_CONF
// with the host's static information again, as a host does.
//
// - First contact: the master's CPU over the first round of 10,000 hosts
//   (static information and load from each) against the same hosts' second
//   round (load only), over windows of equal length, with the master and
//   the generator on one core and on separate cores (pinned, the same in
//   both rounds).  Target: within 2x.
//   While no host reports, the master announces itself to a share of the
//   silent hosts at every pass; the first round starts just after such a
//   pass, so that where a pass falls does not decide whether it is charged
//   to the first contact (the announcements each window saw are printed).
//   A ping before the idle window makes the master set up its datagram
//   receive path, which it does once, at its first datagram.
//   The master's resident size with 10,000 reporting hosts (target: at most
//   36 MB).  How long the generator took to send the first round, and when
//   the first announcement in it came, are printed: a round still being sent
//   when the master's next pass of announcements comes is charged that pass
//   too (announcements with the static information asked for, to the hosts
//   not heard from yet).  For a count of instructions,
//   ROQ_BENCH_FIRST_CONTACT_HOSTS sets a smaller number of hosts and
//   ROQ_BENCH_ROUND_HOOK names a command run with "idle0", "idle1",
//   "first0", "first1" and "second1" at the windows' edges (a daemon
//   directory whose base/roq/roq runs the daemon under callgrind, and
//   callgrind_control -z and -d from the hook, split the rounds).
// - Take-over of 50,000 hosts: every host reports once per exchange pass;
//   after each pass, how many the master counts available (a load query
//   for every host).  Target: all of them within three passes.  The
//   announcements the hosts receive are checked too: every host but h0 must
//   be told it is no candidate (the slave header) with its own number, never
//   a negative one.
// - Load-update ingest: the master's CPU per update of 999 hosts against a
//   plain receive-and-decode loop fed the same datagrams, in turns, on one
//   core and on separate cores, and against the same loop at the daemon's
//   priority.  Target: at most 1.3x the plain loop.
// - Full load query: the load of every host of a 1,000- and a 10,000-host
//   cluster whose hosts all report, asked over TCP on a new connection
//   each time (as a batch scheduler asks); the master's CPU per request,
//   less what it spends idle over the same time, beside a plain server
//   that sends the same reply bytes (the kernel's share), in turns, with
//   the client on the server's core and on a core of its own.  Target: at
//   most 1.3x the plain server at 1,000 hosts on one core, 2x at 10,000.
//
// Needs root (network namespaces); the namespaces and the daemon go away
// with the objects that made them.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/sharedfile.h"
#include "base/roq/conf/statinfo.h"
#include "base/roq/load/hostvalid.h"
#include "base/roq/load/loadvector.h"
#include "base/roq/load/masterann.h"
#include "bench/support/benchcluster.h"
#include "msg/header.h"
#include "msg/rec_place.h"
#include "msg/reqcode.h"
#include "tests/support/forgingsocket.h"

namespace {

volatile sig_atomic_t stopNow = 0;

void onSignal(int) {
    stopNow = 1;
}

bool run(const std::string& cmd) {
    return system(cmd.c_str()) == 0;
}

const char kMasterAddr[] = "10.250.0.1";
const char kGenAddr[] = "10.250.0.2";

// Host i's address: h0 the master's, the others 10.1.b.c.
std::string simAddress(int i) {
    if (i == 0)
        return kMasterAddr;
    return "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
}

in_addr simInAddr(int i) {
    in_addr a = {};
    inet_pton(AF_INET, simAddress(i).c_str(), &a);
    return a;
}

// The host whose address a is, or -1.
int simHostOf(in_addr a) {
    const uint32_t v = ntohl(a.s_addr);
    if ((v >> 16) != ((10u << 8) | 1u))
        return -1;
    const int b = static_cast<int>((v >> 8) & 0xff), c = static_cast<int>(v & 0xff);
    return c >= 1 ? b * 250 + (c - 1) : -1;
}

double nowSec() {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

void sleepMs(long ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The master's namespace and the generator's, joined by a veth pair; this
// process moves into the generator's.
class Topology {
  public:
    Topology() {
        const std::string tag = std::to_string(getpid() % 100000);
        master_ = "rqsm" + tag;
        gen_ = "rqsg" + tag;
        const std::string a = "rsa" + tag, b = "rsb" + tag;
        const std::string m = "ip netns exec " + master_ + " ", g = "ip netns exec " + gen_ + " ";
        ok_ = run("ip netns add " + master_) && run("ip netns add " + gen_) &&
              run("ip link add " + a + " type veth peer name " + b) &&
              run("ip link set " + a + " netns " + master_) &&
              run("ip link set " + b + " netns " + gen_) &&
              run(m + "ip addr add " + kMasterAddr + "/30 dev " + a) &&
              run(m + "ip link set " + a + " up") && run(m + "ip link set lo up") &&
              run(m + "ip route add 10.1.0.0/16 via " + kGenAddr) &&
              run(g + "ip addr add " + kGenAddr + "/30 dev " + b) &&
              run(g + "ip link set " + b + " up") && run(g + "ip link set lo up") &&
              run(g + "ip route add local 10.1.0.0/16 dev lo");
        if (!ok_)
            return;
        home_ = open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
        const int fd = open(("/run/netns/" + gen_).c_str(), O_RDONLY | O_CLOEXEC);
        ok_ = home_ >= 0 && fd >= 0 && setns(fd, CLONE_NEWNET) == 0;
        if (fd >= 0)
            close(fd);
    }
    ~Topology() {
        if (home_ >= 0) {
            (void)setns(home_, CLONE_NEWNET);
            close(home_);
        }
        run("ip netns del " + master_ + " 2>/dev/null");
        run("ip netns del " + gen_ + " 2>/dev/null");
    }
    Topology(const Topology&) = delete;
    Topology& operator=(const Topology&) = delete;
    bool ok() const { return ok_; }
    const std::string& masterNs() const { return master_; }

  private:
    std::string master_, gen_;
    int home_ = -1;
    bool ok_ = false;
};

// The real daemon as h0 of an n-host cluster, in the master's namespace.
class Master {
  public:
    Master(const Topology& topo, int n, const std::string& params) : n_(n) {
        port_ = bench::freePort(37700);
        bench::writeCluster(conf_.path(), logs_.path(), n, port_, simAddress, params);
        const std::string bin = bench::daemonBinary();
        if (bin.empty() || port_ < 0)
            return;
        pid_ = bench::spawnDaemon(
            {"/usr/sbin/ip", "netns", "exec", topo.masterNs(), bin, "-d", conf_.path()},
            {"VIRTUAL_HOSTNAME=h0"}, logs_.file("stdout"));
        uint16_t sum = 0;
        if (configCheckSum(conf_.file("nqx.cluster.b1").c_str(), &sum) == 0)
            checkSum_ = sum;
    }
    ~Master() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            for (int i = 0; i < 250 && waitpid(pid_, nullptr, WNOHANG) == 0; i++)
                sleepMs(20);
            if (waitpid(pid_, nullptr, WNOHANG) == 0) {
                kill(pid_, SIGKILL);
                waitpid(pid_, nullptr, 0);
            }
        }
    }
    Master(const Master&) = delete;
    Master& operator=(const Master&) = delete;
    pid_t pid() const { return pid_; }
    int port() const { return port_; }
    int hosts() const { return n_; }
    uint16_t checkSum() const { return checkSum_; }
    std::string log() const { return logs_.path(); }
    double cpu() const { return bench::processCpuSeconds(pid_); }
    bool alive() const { return pid_ > 0 && waitpid(pid_, nullptr, WNOHANG) == 0; }
    // Resident and peak resident size in kB.
    long statusKb(const char* key) const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/status");
        std::string k;
        long v = -1;
        for (std::string line; std::getline(in, line);)
            if (line.compare(0, strlen(key), key) == 0)
                v = atol(line.c_str() + strlen(key));
        return v;
    }

    // Where the resident size lies, from /proc/<pid>/smaps: the heap, the
    // stacks, each file's mappings together, and the anonymous mappings of
    // 256 kB or more grouped by their size (the node pools' chunks and
    // blocks, the allocator's arenas, thread stacks); the small ones
    // together.
    std::string rssBreakdown() const {
        std::ifstream in("/proc/" + std::to_string(pid_) + "/smaps");
        struct Part {
            std::string what;
            long kb = 0;
            int mappings = 0;
        };
        std::vector<Part> parts;
        auto add = [&](const std::string& what, long kb) {
            for (Part& p : parts)
                if (p.what == what) {
                    p.kb += kb;
                    p.mappings++;
                    return;
                }
            parts.push_back({what, kb, 1});
        };
        std::string name;
        unsigned long size = 0;
        for (std::string line; std::getline(in, line);) {
            const size_t gap = line.find(' ');
            if (gap != std::string::npos && line.find('-') < gap) {
                // address perms offset dev inode [path]
                const unsigned long lo = strtoul(line.c_str(), nullptr, 16);
                size = (strtoul(line.c_str() + line.find('-') + 1, nullptr, 16) - lo) / 1024;
                size_t pos = 0;
                for (int field = 0; field < 5 && pos != std::string::npos; field++)
                    pos = line.find_first_not_of(' ', line.find(' ', pos));
                name = pos == std::string::npos ? "" : line.substr(pos);
                continue;
            }
            if (line.compare(0, 4, "Rss:") != 0)
                continue;
            const long kb = atol(line.c_str() + 4);
            if (kb == 0)
                continue;
            if (!name.empty())
                add(name.substr(name.rfind('/') + 1), kb);
            else if (kb >= 256)
                add("anonymous, " + std::to_string(size) + " kB mappings", kb);
            else
                add("anonymous, small", kb);
        }
        std::sort(parts.begin(), parts.end(),
                  [](const Part& a, const Part& b) { return a.kb > b.kb; });
        std::string out;
        for (const Part& p : parts)
            out += "  " + std::to_string(p.kb) + " kB  " + p.what +
                   (p.mappings > 1 ? " (" + std::to_string(p.mappings) + ")" : "") + "\n";
        return out;
    }

  private:
    bench::TempDir conf_, logs_;
    int n_ = 0;
    int port_ = -1;
    pid_t pid_ = -1;
    uint16_t checkSum_ = 0;
};

// A load query for every host over a new TCP connection from h1: the
// hosts listed and how many of them are available; listed -1 when no
// reply came (or the daemon is not the master yet).
struct Census {
    int listed = -1;
    int available = 0;
};

std::vector<char> loadRequest(int numHosts) {
    decisionReq req = {};
    req.selection = DECISION_ALL_ELIGIBLE;
    snprintf(req.hostType, sizeof req.hostType, " ");
    req.numHosts = numHosts;
    char text[] = " ";
    req.resReq = text;
    char requester[] = "h1";
    char* names[] = {requester};
    req.numNames = 1;
    req.names = names;
    std::vector<char> buf(4096);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    const int hs = getHdrSize_();
    xdr_setpos(&x, static_cast<u_int>(hs));
    xdr_decisionReq(&x, &req, &hdr);
    const int body = static_cast<int>(xdr_getpos(&x)) - hs;
    hdr.opCode = ROQ_LOAD_REQ;
    hdr.refCode = 1;
    hdr.length = body;
    xdr_setpos(&x, 0);
    xdr_ZEBHeader(&x, &hdr);
    xdr_destroy(&x);
    buf.resize(static_cast<size_t>(hs + body));
    return buf;
}

bool readAll(int fd, char* p, size_t n, double deadline) {
    while (n > 0) {
        pollfd pf = {fd, POLLIN, 0};
        const int left = static_cast<int>((deadline - nowSec()) * 1000);
        if (left <= 0 || poll(&pf, 1, left) != 1)
            return false;
        ssize_t got = read(fd, p, n);
        if (got <= 0)
            return false;
        p += got;
        n -= static_cast<size_t>(got);
    }
    return true;
}

// A connection from h1 to port on the master's address with request sent
// on it: the descriptor, or -1.
int sendRequest(int port, const std::vector<char>& request) {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in me = {}, to = {};
    me.sin_family = to.sin_family = AF_INET;
    me.sin_addr = simInAddr(1);
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, kMasterAddr, &to.sin_addr);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0 &&
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0 &&
        write(fd, request.data(), request.size()) == static_cast<ssize_t>(request.size()))
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

Census loadQuery(const Master& m, const std::vector<char>& request, bool decode) {
    Census c;
    const int fd = sendRequest(m.port(), request);
    const double deadline = nowSec() + 10;
    std::vector<char> body;
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    const int hs = getHdrSize_();
    std::vector<char> head(static_cast<size_t>(hs));
    bool ok = fd >= 0 && readAll(fd, head.data(), head.size(), deadline);
    if (ok)
        ok = decodeZEBHeader_(head.data(), &hdr) && hdr.opCode == 1 && hdr.length >= 0;
    if (ok) {
        body.resize(static_cast<size_t>(hdr.length));
        ok = readAll(fd, body.data(), body.size(), deadline);
    }
    if (fd >= 0)
        close(fd);
    if (!ok)
        return c;
    c.listed = 0;
    if (!decode)
        return c;
    loadReply rep = {};
    XDR x;
    xdrmem_create(&x, body.data(), static_cast<u_int>(body.size()), XDR_DECODE);
    if (xdr_loadReply(&x, &rep, &hdr)) {
        c.listed = rep.nHosts;
        for (int h = 0; h < rep.nHosts; h++)
            if ((static_cast<uint32_t>(rep.loadMatrix[h].status[0]) & 0x10000u) == 0)
                c.available++;
    }
    xdr_destroy(&x);
    XDR f;
    f.x_op = XDR_FREE;
    xdr_loadReply(&f, &rep, &hdr);
    return c;
}

Census census(const Master& m) {
    return loadQuery(m, loadRequest(m.hosts()), true);
}

// Waits until the daemon answers load queries as the master.
bool waitMaster(const Master& m, long ms) {
    const double end = nowSec() + static_cast<double>(ms) / 1000;
    while (!stopNow && nowSec() < end && m.alive()) {
        if (census(m).listed > 0)
            return true;
        sleepMs(250);
    }
    return false;
}

// The simulated hosts 1 .. n-1.
class Generator {
  public:
    explicit Generator(const Master& m) : m_(m) {
        initLiStruct();
        initResTable();
        initMiscLiStruct();
        fd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        int on = 1;
        setsockopt(fd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        int big = 64 * 1024 * 1024;
        setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(m.port()));
        ok_ = bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        // Daemons believe a host's updates only from a reserved port, which
        // the hosts' daemons send from; announcements still come to the
        // daemons' port above.
        sendFd_ = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        setsockopt(sendFd_, IPPROTO_IP, IP_PKTINFO, &on, sizeof on);
        sockaddr_in r = {};
        r.sin_family = AF_INET;
        r.sin_port = htons(1023);
        ok_ = ok_ && bind(sendFd_, reinterpret_cast<sockaddr*>(&r), sizeof r) == 0;
        to_.sin_family = AF_INET;
        to_.sin_port = a.sin_port;
        inet_pton(AF_INET, kMasterAddr, &to_.sin_addr);
        needConf_.assign(static_cast<size_t>(m.hosts()), true);
        numbers_.assign(static_cast<size_t>(m.hosts()), -2);
        asks_.assign(static_cast<size_t>(m.hosts()), 0);
    }
    ~Generator() {
        if (fd_ >= 0)
            close(fd_);
        if (sendFd_ >= 0)
            close(sendFd_);
    }
    Generator(const Generator&) = delete;
    Generator& operator=(const Generator&) = delete;
    bool ok() const { return ok_; }

    // One exchange pass of every host: its static information first when
    // the master asked for it (or never had it), then its load.  Spread
    // over spreadMs, reading announcements between sends.
    void pass(long spreadMs) {
        const int n = m_.hosts();
        const double start = nowSec();
        for (int i = 1; i < n && !stopNow; i++) {
            if (needConf_[static_cast<size_t>(i)]) {
                send(i, confInfo(i));
                needConf_[static_cast<size_t>(i)] = false;
            }
            send(i, loadUpdate(i));
            if (i % 256 == 0) {
                drain();
                const double due = start + static_cast<double>(spreadMs) / 1000 * i / n;
                const double wait = due - nowSec();
                if (wait > 0)
                    std::this_thread::sleep_for(std::chrono::duration<double>(wait));
            }
        }
        seq_++;
        drain();
    }
    // A ping from the generator's own address, which is no host's, and its
    // answer within ms: the master's first datagram ever sets up its
    // receive path (a megabyte of batch buffers), start-up work that is no
    // host's first contact.
    bool ping(long ms) {
        const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (fd < 0)
            return false;
        const std::vector<char> req = bench::pingRequest(1);
        sockaddr_in me = {};
        me.sin_family = AF_INET;
        inet_pton(AF_INET, kGenAddr, &me.sin_addr);
        bool ok = bind(fd, reinterpret_cast<sockaddr*>(&me), sizeof me) == 0 &&
                  sendto(fd, req.data(), req.size(), 0, reinterpret_cast<const sockaddr*>(&to_),
                         sizeof to_) == static_cast<ssize_t>(req.size());
        pollfd p = {fd, POLLIN, 0};
        ok = ok && poll(&p, 1, static_cast<int>(ms)) == 1;
        close(fd);
        return ok;
    }
    // Waits until the master's next pass of announcements is over: one
    // came, then none for quietMs.  False when none came within ms.
    bool afterAnnouncementPass(long ms, long quietMs) {
        const double end = nowSec() + static_cast<double>(ms) / 1000;
        const long before = announcements_;
        while (!stopNow && nowSec() < end) {
            pollfd p = {fd_, POLLIN, 0};
            poll(&p, 1, 5);
            drain();
            if (announcements_ > before &&
                nowSec() - lastAnnouncementAt_ >= static_cast<double>(quietMs) / 1000)
                return true;
        }
        return false;
    }
    // Reads announcements for ms.
    void listen(long ms) {
        const double end = nowSec() + static_cast<double>(ms) / 1000;
        while (!stopNow && nowSec() < end) {
            pollfd p = {fd_, POLLIN, 0};
            poll(&p, 1, 20);
            drain();
        }
    }
    // Where the passes go from now on: a port on the master's address.
    void target(int port) { to_.sin_port = htons(static_cast<uint16_t>(port)); }
    long announcements() const { return announcements_; }
    // Datagrams the hosts received, announcements or not.
    long datagrams() const { return datagrams_; }
    // Announcements with a slave header to hosts numbered past 32,767.
    long pastSixteenBits() const { return pastSixteenBits_; }
    long falseCandidates() const { return falseCandidates_; }
    long wrongNumbers() const { return wrongNumbers_; }
    long sendConfs() const { return sendConfs_; }
    // From now on, the time of the first announcement after this moment.
    void markRound() {
        roundStart_ = nowSec();
        firstInRound_ = -1;
    }
    // Seconds from the mark to the first announcement after it; -1: none.
    double firstAnnouncementInRound() const { return firstInRound_; }
    long sendErrors() const { return sendErrors_; }
    // Datagrams the kernel took from the generator so far.
    long sent() const { return sent_; }
    // Hosts asked for their static information more than once, and the
    // most times one host was asked.
    long askedAgain() const { return askedAgain_; }
    int mostAsks() const { return mostAsks_; }

  private:
    std::vector<char> message(int code, const std::function<bool(XDR*, ZEBHeader*)>& body) {
        std::vector<char> buf(2048);
        ZEBHeader hdr;
        initZEBHeader_(&hdr);
        hdr.opCode = static_cast<int16_t>(code);
        const int hs = getHdrSize_();
        XDR x;
        xdrmem_create(&x, buf.data() + hs, static_cast<u_int>(buf.size()) - hs, XDR_ENCODE);
        const bool ok = body(&x, &hdr);
        hdr.length = static_cast<int32_t>(xdr_getpos(&x));
        xdr_destroy(&x);
        xdrmem_create(&x, buf.data(), static_cast<u_int>(hs), XDR_ENCODE);
        xdr_ZEBHeader(&x, &hdr);
        xdr_destroy(&x);
        buf.resize(ok ? static_cast<size_t>(hs + hdr.length) : 0);
        return buf;
    }
    std::vector<char> confInfo(int i) {
        return message(ROQ_CONF_INFO, [&](XDR* x, ZEBHeader* hdr) {
            statInfo si = {};
            si.hostNo = i;
            si.maxCpus = 2;
            si.maxMem = 64000;
            si.maxSwap = 8000;
            si.maxTmp = 50000;
            si.nDisks = 1;
            si.port = htons(static_cast<uint16_t>(m_.port()));
            si.cpuFactor = 60.0f;
            snprintf(si.hostType, sizeof si.hostType, "NTX64");
            snprintf(si.hostArch, sizeof si.hostArch, "EM64T_2400_IntelRXeon");
            si.procCount1 = 2;
            si.procCount2 = 4;
            si.cores_per_proc = 4;
            si.threads_per_core = 1;
            int tree = 0;
            return xdr_statInfo(x, &si, hdr) && xdr_int(x, &tree);
        });
    }
    std::vector<char> loadUpdate(int i) {
        return message(ROQ_LOAD_UPD, [&](XDR* x, ZEBHeader* hdr) {
            std::vector<float> values(static_cast<size_t>(allInfo.numIndx), 0.0f);
            for (size_t k = 0; k < values.size(); k++)
                values[k] = 0.1f * static_cast<float>((i + static_cast<int>(k)) % 17);
            values[10] = static_cast<float>(1000 + i % 4000);  // mem
            std::vector<uint32_t> status(static_cast<size_t>(allInfo.numIndx / 32 + 2), 0);
            loadvector lv = {};
            lv.hostNo = i;
            lv.status = status.data();
            lv.seqNo = seq_;
            lv.checkSum = m_.checkSum();
            lv.numIndx = allInfo.numIndx;
            lv.numUsrIndx = allInfo.numUsrIndx;
            lv.loadIndex = values.data();
            enum_t type = 0;
            return xdr_enum(x, &type) && xdr_loadvector(x, &lv, hdr, nullptr);
        });
    }
    void send(int i, const std::vector<char>& msg) {
        if (msg.empty())
            return;
        for (int tries = 0;
             testutil::sendFromSource(sendFd_, simInAddr(i), to_, msg.data(), msg.size()) < 0;
             tries++) {
            if (errno != EAGAIN || tries > 1000) {
                sendErrors_++;
                return;
            }
            drain();
            sleepMs(1);
        }
        sent_++;
    }
    void drain() {
        char buf[65536];
        char control[256];
        for (;;) {
            iovec iov = {buf, sizeof buf};
            msghdr mh = {};
            mh.msg_iov = &iov;
            mh.msg_iovlen = 1;
            mh.msg_control = control;
            mh.msg_controllen = sizeof control;
            const ssize_t got = recvmsg(fd_, &mh, 0);
            if (got <= 0)
                return;
            datagrams_++;
            int host = -1;
            for (cmsghdr* c = CMSG_FIRSTHDR(&mh); c != nullptr; c = CMSG_NXTHDR(&mh, c))
                if (c->cmsg_level == IPPROTO_IP && c->cmsg_type == IP_PKTINFO)
                    host = simHostOf(reinterpret_cast<in_pktinfo*>(CMSG_DATA(c))->ipi_addr);
            announcement(host, buf, static_cast<size_t>(got));
        }
    }
    void announcement(int host, char* buf, size_t len) {
        XDR x;
        xdrmem_create(&x, buf, static_cast<u_int>(len), XDR_DECODE);
        ZEBHeader hdr;
        initZEBHeader_(&hdr);
        masterReg reg = {};
        masterAnnSROQConf slave = {0, -1};
        const bool ok = xdr_ZEBHeader(&x, &hdr) && hdr.opCode == ROQ_MASTER_ANN &&
                        xdr_masterReg(&x, &reg, &hdr);
        if (ok && (reg.flags & MREG_SLAVE_HDR))
            xdr_masterAnnSROQConf(&x, &slave, &hdr);
        xdr_destroy(&x);
        if (ok) {
            announcements_++;
            lastAnnouncementAt_ = nowSec();
            if (roundStart_ > 0 && firstInRound_ < 0)
                firstInRound_ = lastAnnouncementAt_ - roundStart_;
            if (host > 0 && host < m_.hosts()) {
                if (reg.flags & MREG_SEND_CONF) {
                    needConf_[static_cast<size_t>(host)] = true;
                    sendConfs_++;
                    if (++asks_[static_cast<size_t>(host)] == 2)
                        askedAgain_++;
                    mostAsks_ = std::max(mostAsks_, asks_[static_cast<size_t>(host)]);
                }
                if (!(reg.flags & MREG_SLAVE_HDR) && !(reg.flags & MREG_QUERY))
                    falseCandidates_++;
                else if ((reg.flags & MREG_SLAVE_HDR) && slave.hostNo != host)
                    wrongNumbers_++;
                if ((reg.flags & MREG_SLAVE_HDR) && host > 32767)
                    pastSixteenBits_++;
            }
        }
        XDR f;
        f.x_op = XDR_FREE;
        xdr_masterReg(&f, &reg, &hdr);
    }

    const Master& m_;
    double roundStart_ = 0;
    double firstInRound_ = -1;
    int fd_ = -1;
    int sendFd_ = -1;
    bool ok_ = false;
    sockaddr_in to_ = {};
    uint32_t seq_ = 1;
    std::vector<bool> needConf_;
    std::vector<int> numbers_;
    std::vector<int> asks_;
    long askedAgain_ = 0;
    int mostAsks_ = 0;
    long datagrams_ = 0, pastSixteenBits_ = 0, sent_ = 0;
    double lastAnnouncementAt_ = 0;
    long announcements_ = 0, falseCandidates_ = 0, wrongNumbers_ = 0, sendConfs_ = 0,
         sendErrors_ = 0;
};

// Pins every thread of pid (or this process, pid 0) to cpu.
void pin(pid_t pid, int cpu) {
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(cpu, &set);
    if (pid == 0) {
        sched_setaffinity(0, sizeof set, &set);
        return;
    }
    const std::string dir = "/proc/" + std::to_string(pid) + "/task";
    if (DIR* d = opendir(dir.c_str())) {
        while (dirent* e = readdir(d))
            if (e->d_name[0] != '.')
                sched_setaffinity(atoi(e->d_name), sizeof set, &set);
        closedir(d);
    }
}

// The processors this program could use when it started: a benchmark pins
// itself to one, and the next must not take that for all there are.
cpu_set_t startAffinity() {
    static const cpu_set_t set = [] {
        cpu_set_t s;
        CPU_ZERO(&s);
        sched_getaffinity(0, sizeof s, &s);
        return s;
    }();
    return set;
}

// Where a server and its client run: the two highest cores this process
// may use, the server's first, or the server's for both.  -1 for both
// where there are not enough.
struct Placement {
    int server = -1, client = -1;
};
Placement placementOf(bool separate) {
    const cpu_set_t allowed = startAffinity();
    Placement p;
    for (int c = CPU_SETSIZE - 1; c >= 0 && p.client < 0; c--)
        if (CPU_ISSET(c, &allowed))
            (p.server < 0 ? p.server : p.client) = c;
    if (!separate && p.server >= 0)
        p.client = p.server;
    if (p.client < 0)
        p.server = -1;
    return p;
}

// The server process pid and this thread where the placement puts them,
// while it lasts: this thread then has every core it started with again,
// for the benchmarks after it.
class Pinned {
  public:
    Pinned(pid_t pid, const Placement& p) {
        if (p.server < 0)
            return;
        pin(pid, p.server);
        pin(0, p.client);
    }
    ~Pinned() {
        const cpu_set_t all = startAffinity();
        sched_setaffinity(0, sizeof all, &all);
    }
    Pinned(const Pinned&) = delete;
    Pinned& operator=(const Pinned&) = delete;
};

std::string params(int exchangeSec) {
    return "EXINTERVAL=" + std::to_string(exchangeSec) +
           "\nEROQ_POLL_INTERVAL=0.5\nHOST_INACTIVITY_LIMIT=2\nMASTER_INACTIVITY_LIMIT=1\n"
           "RETRY_LIMIT=1\nPROBE_TIMEOUT=1\n";
}

// The master's CPU seconds over the next ms while the generator listens.
double cpuOver(const Master& m, Generator& g, long ms) {
    const double before = m.cpu();
    g.listen(ms);
    return m.cpu() - before;
}

// The command of ROQ_BENCH_ROUND_HOOK, if any, with the edge's name.
void roundHook(const char* edge) {
    const char* hook = getenv("ROQ_BENCH_ROUND_HOOK");
    if (hook == nullptr || *hook == '\0')
        return;
    const std::string command = std::string(hook) + " " + edge;
    if (system(command.c_str()) != 0)
        fprintf(stderr, "bench: %s failed\n", command.c_str());
}

void BM_FirstContactOf10000(benchmark::State& state) {
    const char* hostsText = getenv("ROQ_BENCH_FIRST_CONTACT_HOSTS");
    const int n = hostsText != nullptr && atoi(hostsText) > 1 ? atoi(hostsText) : 10000;
    const long passMs = 2000;
    const bool separate = state.range(0) != 0;
    for (auto _ : state) {
        Topology topo;
        if (!topo.ok()) {
            state.SkipWithError("no network namespaces (needs root)");
            return;
        }
        Master m(topo, n, params(static_cast<int>(passMs / 1000)));
        if (!waitMaster(m, 60000)) {
            state.SkipWithError(("the daemon does not answer as master; see " + m.log()).c_str());
            return;
        }
        // Both rounds with the master and the generator where they were
        // put: left to the scheduler, they may share a core in one round (a
        // wake for about every datagram) and not in the other.
        const Pinned pinned(m.pid(), placementOf(separate));
        Generator g(m);
        if (!g.ok()) {
            state.SkipWithError("no generator socket");
            return;
        }
        const bool pinged = g.ping(passMs);
        // The master's wakes (its voluntary context switches) in each window:
        // where datagrams come too slowly to be received in batches, each
        // costs a wake of its own.
        const char* wakes = "voluntary_ctxt_switches:";
        roundHook("idle0");
        const long wakesIdle0 = m.statusKb(wakes);
        const double idle = cpuOver(m, g, passMs);
        const long wakesIdle = m.statusKb(wakes) - wakesIdle0;
        roundHook("idle1");
        // The master's passes come a sample interval apart, well within
        // passMs.
        const bool synced = g.afterAnnouncementPass(passMs, 50);
        const long asksIdle = g.sendConfs(), annsIdle = g.announcements();
        const long rssBefore = m.statusKb("VmRSS:");
        roundHook("first0");
        const long wakesFirst0 = m.statusKb(wakes);
        double before = m.cpu();
        const double t0 = nowSec();
        g.markRound();
        const long sent0 = g.sent();
        g.pass(0);
        const long sentFirst = g.sent() - sent0;
        const double sentIn = nowSec() - t0;
        g.listen(2 * passMs - static_cast<long>((nowSec() - t0) * 1000));
        const double first = m.cpu() - before;
        const long wakesFirst = m.statusKb(wakes) - wakesFirst0;
        const double annAt = g.firstAnnouncementInRound();
        roundHook("first1");
        const long asksFirst = g.sendConfs() - asksIdle;
        const long annsFirst = g.announcements() - annsIdle;
        const long hwmFirst = m.statusKb("VmHWM:");
        const Census c1 = census(m);
        const long annsBefore2 = g.announcements();
        const long wakesSecond0 = m.statusKb(wakes);
        before = m.cpu();
        const double t1 = nowSec();
        g.pass(0);
        const long sentSecond = g.sent() - sent0 - sentFirst;
        const double sentIn2 = nowSec() - t1;
        g.listen(2 * passMs - static_cast<long>((nowSec() - t1) * 1000));
        const double second = m.cpu() - before;
        const long wakesSecond = m.statusKb(wakes) - wakesSecond0;
        roundHook("second1");
        const long asksSecond = g.sendConfs() - asksIdle - asksFirst;
        const long annsSecond = g.announcements() - annsBefore2;
        g.pass(0);
        g.listen(passMs);
        const Census c3 = census(m);
        const long rss = m.statusKb("VmRSS:"), hwm = m.statusKb("VmHWM:");
        state.counters["first_round_cpu_ms"] = first * 1e3;
        state.counters["second_round_cpu_ms"] = second * 1e3;
        state.counters["idle_window_cpu_ms"] = idle * 1e3;
        state.counters["ratio"] = second > 0 ? first / second : 0;
        // The first round sends twice the datagrams: where each costs the
        // master about what a known host's load costs, the ratio above is
        // about 2 and this about 1.
        state.counters["per_datagram_ratio"] = second > 0 && sentFirst > 0 && sentSecond > 0
                                                   ? (first / static_cast<double>(sentFirst)) /
                                                         (second / static_cast<double>(sentSecond))
                                                   : 0;
        state.counters["rss_MB"] = static_cast<double>(rss) / 1024;
        state.counters["available"] = c3.available;
        state.counters["first_round_sent_ms"] = sentIn * 1e3;
        printf(
            "first contact of %d hosts (%s): %.0f ms of master CPU over %ld ms (%d available after "
            "it), "
            "second round %.0f ms, ratio %.2f (idle window %.0f ms); master RSS %.1f MB (peak %.1f "
            "MB) with %d hosts available; SEND_CONF asked %ld times before the first round, %ld in "
            "it, %ld in the second, %ld in all (%ld hosts asked more than once, one at most %d "
            "times); %ld send errors\n",
            n - 1, separate ? "separate cores" : "one core", first * 1e3, 2 * passMs, c1.available,
            second * 1e3, second > 0 ? first / second : 0.0, idle * 1e3,
            static_cast<double>(rss) / 1024, static_cast<double>(hwm) / 1024, c3.available,
            asksIdle, asksFirst, asksSecond, g.sendConfs(), g.askedAgain(), g.mostAsks(),
            g.sendErrors());
        printf(
            "announcements: %ld before the first round (%s), %ld in it, %ld in the second; "
            "master RSS %.1f MB before the first round, peak %.1f MB after it; %s\n",
            annsIdle,
            synced ? "it starts just after a pass of them" : "no pass of them came to start after",
            annsFirst, annsSecond, static_cast<double>(rssBefore) / 1024,
            static_cast<double>(hwmFirst) / 1024,
            pinged ? "pinged before" : "no answer to the ping before");
        if (annAt >= 0)
            printf(
                "the first round was sent in %.0f ms; the first announcement in its window came "
                "%.0f ms after its start\n",
                sentIn * 1e3, annAt * 1e3);
        else
            printf("the first round was sent in %.0f ms; no announcement in its window\n",
                   sentIn * 1e3);
        printf("the second round was sent in %.0f ms\n", sentIn2 * 1e3);
        printf(
            "master's wakes: %ld in the idle window, %ld in the first round, %ld in the second\n",
            wakesIdle, wakesFirst, wakesSecond);
        // The first round holds every host's static information as well as
        // its load: twice the datagrams of the second.
        printf(
            "datagrams sent: %ld in the first round, %ld in the second; master CPU per datagram "
            "%.2f us in the first, %.2f us in the second\n",
            sentFirst, sentSecond,
            sentFirst > 0 ? first * 1e6 / static_cast<double>(sentFirst) : 0.0,
            sentSecond > 0 ? second * 1e6 / static_cast<double>(sentSecond) : 0.0);
        printf("master's resident size by mapping:\n%s", m.rssBreakdown().c_str());
    }
}
// Arg: the master and the generator on one core (0) or on separate cores
// (1).
BENCHMARK(BM_FirstContactOf10000)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_TakeOverOf50000(benchmark::State& state) {
    const int n = 50000;
    const int passSec = 5;
    for (auto _ : state) {
        Topology topo;
        if (!topo.ok()) {
            state.SkipWithError("no network namespaces (needs root)");
            return;
        }
        Master m(topo, n, params(passSec));
        if (!waitMaster(m, 120000)) {
            state.SkipWithError(("the daemon does not answer as master; see " + m.log()).c_str());
            return;
        }
        Generator g(m);
        if (!g.ok()) {
            state.SkipWithError("no generator socket");
            return;
        }
        // Hosts that report every pass are never announced to: the
        // announcements checked are those the master sends while the
        // hosts are still silent, before the first pass.
        g.listen(passSec * 1000);
        const long beforePasses = g.announcements();
        std::vector<int> avail;
        int passes = 0;
        const double cpu0 = m.cpu();
        for (int p = 1; p <= 6 && !stopNow; p++) {
            const double t = nowSec();
            g.pass(passSec * 1000 / 2);
            g.listen(passSec * 1000 - static_cast<long>((nowSec() - t) * 1000));
            const Census c = census(m);
            avail.push_back(c.available);
            if (passes == 0 && c.listed == n && c.available == n)
                passes = p;  // h1 .. h49999 report, and h0 is the master itself
        }
        const double cpu = m.cpu() - cpu0;
        std::string counts;
        for (int a : avail)
            counts += (counts.empty() ? "" : ", ") + std::to_string(a);
        state.counters["passes_to_all"] = passes;
        state.counters["announcements"] = static_cast<double>(g.announcements());
        state.counters["false_candidates"] = static_cast<double>(g.falseCandidates());
        state.counters["wrong_numbers"] = static_cast<double>(g.wrongNumbers());
        state.counters["rss_MB"] = static_cast<double>(m.statusKb("VmRSS:")) / 1024;
        printf(
            "take-over of %d hosts, %d s passes: available after each pass %s; all within %d "
            "pass(es) (0: not within 6); master CPU %.1f s over the passes; %ld datagrams to the "
            "hosts, %ld announcements (%ld before the first pass, %ld with a slave header to hosts "
            "numbered past 32,767), %ld to hosts as if they were "
            "candidates, %ld with another "
            "host's number; %ld asking "
            "for static information (%ld hosts asked more than once); master RSS %.1f MB\n",
            n, passSec, counts.c_str(), passes, cpu, g.datagrams(), g.announcements(), beforePasses,
            g.pastSixteenBits(), g.falseCandidates(), g.wrongNumbers(), g.sendConfs(),
            g.askedAgain(), static_cast<double>(m.statusKb("VmRSS:")) / 1024);
        // The checks of the announcements prove something only about
        // announcements that came.
        if (g.announcements() == 0)
            state.SkipWithError("no announcement reached the hosts: nothing was checked");
        else if (g.pastSixteenBits() == 0)
            state.SkipWithError(
                "no announcement reached a host numbered past 32,767: their numbers were not "
                "checked");
        else if (g.falseCandidates() != 0 || g.wrongNumbers() != 0)
            state.SkipWithError(
                "announcements told hosts they are candidates or gave them "
                "another host's number");
    }
}
BENCHMARK(BM_TakeOverOf50000)->Iterations(1)->Unit(benchmark::kMillisecond);

// The whole reply to one request (header and body), or nothing.
std::vector<char> fetchReply(const Master& m, const std::vector<char>& request) {
    const int fd = sendRequest(m.port(), request);
    std::vector<char> all(8 << 20);
    size_t got = 0;
    const bool ok = fd >= 0;
    const double deadline = nowSec() + 10;
    while (ok && nowSec() < deadline && got < all.size()) {
        pollfd pf = {fd, POLLIN, 0};
        if (poll(&pf, 1, 1000) != 1)
            continue;
        const ssize_t n = read(fd, all.data() + got, all.size() - got);
        if (n <= 0)
            break;
        got += static_cast<size_t>(n);
    }
    if (fd >= 0)
        close(fd);
    all.resize(ok ? got : 0);
    return all;
}

// The least a server can do for the same request: accept the connection,
// read the request, send the same reply bytes in one send, close.  It runs
// in the master's namespace on the master's core, so that what the kernel
// spends on a 64 kB reply over this path is measured beside the daemon.
// With a nice value it runs at that priority: a server above its clients'
// priority is woken at once, ahead of the client, at every step of the
// exchange (the connection, then the request), where one at the clients'
// priority finds both waiting when it gets the core.
class PlainServer {
  public:
    PlainServer(const Topology& topo, const std::vector<char>& reply, size_t requestSize, int cpu,
                int nice = 0) {
        int ports[2];
        if (pipe(ports) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ports[0]);
            serve(topo.masterNs(), reply, requestSize, cpu, nice, ports[1]);
            _exit(0);
        }
        close(ports[1]);
        int port = -1;
        if (pid_ > 0 && read(ports[0], &port, sizeof port) == sizeof port)
            port_ = port;
        close(ports[0]);
    }
    ~PlainServer() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    PlainServer(const PlainServer&) = delete;
    PlainServer& operator=(const PlainServer&) = delete;
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

  private:
    static void serve(const std::string& ns, const std::vector<char>& reply, size_t requestSize,
                      int cpu, int nice, int report) {
        int port = -1;
        // The socket is made in the master's namespace, after the move.
        const int nsFd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        const int fd = nsFd >= 0 && setns(nsFd, CLONE_NEWNET) == 0
                           ? socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)
                           : -1;
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, kMasterAddr, &a.sin_addr);
        socklen_t len = sizeof a;
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        if (nice != 0 && setpriority(PRIO_PROCESS, 0, nice) != 0)
            port = -1;
        else if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                 listen(fd, 64) == 0 && getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        (void)!write(report, &port, sizeof port);
        close(report);
        std::vector<char> request(requestSize);
        while (port > 0) {
            const int c = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (c < 0)
                continue;
            size_t got = 0;
            while (got < requestSize) {
                const ssize_t n = recv(c, request.data() + got, requestSize - got, 0);
                if (n <= 0)
                    break;
                got += static_cast<size_t>(n);
            }
            if (got == requestSize)
                (void)!send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
            close(c);
        }
    }

    pid_t pid_ = -1;
    int port_ = -1;
};

// Sends request to port on the master's address and reads a reply of
// replySize bytes, as loadQuery does; whether it came whole.
bool plainQuery(int port, const std::vector<char>& request, size_t replySize) {
    const int fd = sendRequest(port, request);
    std::vector<char> buf(replySize);
    const bool ok = fd >= 0 && readAll(fd, buf.data(), buf.size(), nowSec() + 10);
    if (fd >= 0)
        close(fd);
    return ok;
}

// A process's user and kernel time in clock ticks (/proc/<pid>/stat), and
// their sums over measured windows.
struct CpuSplit {
    long user = 0, kernel = 0;
    void add(const CpuSplit& from, const CpuSplit& to) {
        user += to.user - from.user;
        kernel += to.kernel - from.kernel;
    }
    double kernelPercent() const {
        return user + kernel > 0
                   ? 100.0 * static_cast<double>(kernel) / static_cast<double>(user + kernel)
                   : 0;
    }
};

CpuSplit cpuSplit(pid_t pid) {
    CpuSplit c;
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(in, line);
    // The fields after the command's closing parenthesis: state is the
    // 3rd field, utime the 14th and stime the 15th.
    const size_t close = line.rfind(')');
    if (close == std::string::npos)
        return c;
    std::istringstream fields(line.substr(close + 2));
    std::string f;
    for (int i = 3; i <= 15 && fields >> f; i++) {
        if (i == 14)
            c.user = atol(f.c_str());
        else if (i == 15)
            c.kernel = atol(f.c_str());
    }
    return c;
}

// The times a process's threads were put on a processor (the third field
// of each thread's schedstat): its wake-ups, and so its context switches.
long timesRun(pid_t pid) {
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    DIR* d = opendir(taskDir.c_str());
    if (d == nullptr)
        return 0;
    long total = 0;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        std::ifstream in(taskDir + "/" + e->d_name + "/schedstat");
        unsigned long long run = 0, wait = 0, slices = 0;
        if (in >> run >> wait >> slices)
            total += static_cast<long>(slices);
    }
    closedir(d);
    return total;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

// The least a master can do with the hosts' load updates: receive each
// datagram and decode its header and load vector, nothing else.  It runs
// in the master's namespace on the master's address, on the core given
// (-1: any), at the nice value given (as PlainServer).
class PlainDecoder {
  public:
    PlainDecoder(const Topology& topo, int cpu, int nice = 0) {
        int ports[2];
        if (pipe(ports) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(ports[0]);
            serve(topo.masterNs(), cpu, nice, ports[1]);
            _exit(0);
        }
        close(ports[1]);
        int port = -1;
        if (pid_ > 0 && read(ports[0], &port, sizeof port) == sizeof port)
            port_ = port;
        close(ports[0]);
    }
    ~PlainDecoder() {
        if (pid_ > 0) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    PlainDecoder(const PlainDecoder&) = delete;
    PlainDecoder& operator=(const PlainDecoder&) = delete;
    int port() const { return port_; }
    pid_t pid() const { return pid_; }

  private:
    static void serve(const std::string& ns, int cpu, int nice, int report) {
        int port = -1;
        const int nsFd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
        const int fd = nsFd >= 0 && setns(nsFd, CLONE_NEWNET) == 0
                           ? socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)
                           : -1;
        int big = 64 * 1024 * 1024;
        if (fd >= 0)
            setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, kMasterAddr, &a.sin_addr);
        socklen_t len = sizeof a;
        if (cpu >= 0) {
            cpu_set_t set;
            CPU_ZERO(&set);
            CPU_SET(cpu, &set);
            sched_setaffinity(0, sizeof set, &set);
        }
        if (nice != 0 && setpriority(PRIO_PROCESS, 0, nice) != 0)
            port = -1;
        else if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
                 getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
            port = ntohs(a.sin_port);
        (void)!write(report, &port, sizeof port);
        close(report);
        initLiStruct();
        initResTable();
        initMiscLiStruct();
        std::vector<char> buf(65536);
        std::vector<float> values(static_cast<size_t>(allInfo.numIndx));
        std::vector<uint32_t> status(static_cast<size_t>(allInfo.numIndx / 32 + 2));
        loadvector lv = {};
        lv.loadIndex = values.data();
        lv.status = status.data();
        volatile float sink = 0;
        while (port > 0) {
            pollfd p = {fd, POLLIN, 0};
            if (poll(&p, 1, -1) != 1)
                continue;
            sockaddr_in from = {};
            socklen_t fromLen = sizeof from;
            const ssize_t n = recvfrom(fd, buf.data(), buf.size(), 0,
                                       reinterpret_cast<sockaddr*>(&from), &fromLen);
            if (n <= 0)
                continue;
            XDR x;
            xdrmem_create(&x, buf.data(), static_cast<u_int>(n), XDR_DECODE);
            ZEBHeader hdr;
            initZEBHeader_(&hdr);
            enum_t type = 0;
            if (xdr_ZEBHeader(&x, &hdr) && hdr.opCode == ROQ_LOAD_UPD && xdr_enum(&x, &type) &&
                xdr_loadvector(&x, &lv, &hdr, nullptr))
                sink = sink + lv.loadIndex[0];
            xdr_destroy(&x);
        }
    }

    pid_t pid_ = -1;
    int port_ = -1;
};

// Load-update ingest: the master's CPU per update of a pass of every host
// (its dispatch, the sender's look-up by address, the checks and the
// store), less its idle rate over the same time, beside a plain process
// that receives and decodes the same datagrams, and beside the same plain
// process at the daemon's priority: on one core a server above the
// sender's priority is woken for every datagram, where one at the same
// priority finds several waiting, and that difference is the priority's,
// not the daemon's.  Passes alternate between the three.  Arg 0: server
// and generator share one core; 1: separate cores.
void BM_LoadIngest(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const bool separate = state.range(1) != 0;
    const long passMs = 2000;
    Topology topo;
    if (!topo.ok()) {
        state.SkipWithError("no network namespaces (needs root)");
        return;
    }
    const Placement cores = placementOf(separate);
    Master m(topo, n, params(static_cast<int>(passMs / 1000)));
    if (!waitMaster(m, 60000)) {
        state.SkipWithError(("the daemon does not answer as master; see " + m.log()).c_str());
        return;
    }
    const Pinned pinned(m.pid(), cores);
    errno = 0;
    int daemonNice = getpriority(PRIO_PROCESS, static_cast<id_t>(m.pid()));
    if (daemonNice == -1 && errno != 0)
        daemonNice = 0;
    Generator g(m);
    PlainDecoder plain(topo, cores.server);
    PlainDecoder plainAtNice(topo, cores.server, daemonNice);
    if (!g.ok() || plain.port() < 0 || plainAtNice.port() < 0) {
        state.SkipWithError("no generator socket or no plain decoder");
        return;
    }
    // First contact (static information) is over before anything counts.
    for (int p = 0; p < 2; p++) {
        g.pass(passMs / 2);
        g.listen(passMs / 2);
    }
    // A pass of the plain decoder given: its CPU over the pass.
    auto plainPass = [&](const PlainDecoder& d) {
        g.target(d.port());
        const double before = bench::processCpuSeconds(d.pid());
        g.pass(passMs / 4);
        g.listen(100);
        const double used = bench::processCpuSeconds(d.pid()) - before;
        g.target(m.port());
        return used;
    };
    std::vector<double> daemonPer, plainPer, atNicePer, ratios, atNiceRatios;
    for (auto _ : state) {
        const double idle = cpuOver(m, g, passMs / 2) / (static_cast<double>(passMs) / 2000);
        const double before = m.cpu();
        const double t = nowSec();
        g.pass(passMs / 4);
        g.listen(100);
        const double daemonUsed = m.cpu() - before - idle * (nowSec() - t);
        const double plainUsed = plainPass(plain);
        const double atNiceUsed = plainPass(plainAtNice);
        const double updates = n - 1;
        daemonPer.push_back(daemonUsed / updates);
        plainPer.push_back(plainUsed / updates);
        atNicePer.push_back(atNiceUsed / updates);
        ratios.push_back(plainUsed > 0 ? daemonUsed / plainUsed : 0);
        atNiceRatios.push_back(atNiceUsed > 0 ? daemonUsed / atNiceUsed : 0);
        state.SetIterationTime(daemonUsed / updates);
    }
    state.counters["master_cpu_us_per_update"] = median(daemonPer) * 1e6;
    state.counters["plain_cpu_us_per_update"] = median(plainPer) * 1e6;
    state.counters["ratio_to_plain_median"] = median(ratios);
    state.counters["plain_at_daemon_nice_cpu_us_per_update"] = median(atNicePer) * 1e6;
    state.counters["ratio_to_plain_at_daemon_nice_median"] = median(atNiceRatios);
    const Census c = census(m);
    state.counters["hosts_available"] = c.available;
    std::string each;
    for (size_t i = 0; i < ratios.size(); i++)
        each += (i ? ", " : "") + std::to_string(ratios[i]).substr(0, 4) + "/" +
                std::to_string(atNiceRatios[i]).substr(0, 4);
    printf(
        "load-update ingest of %d hosts (%s): master %.2f us of CPU per update, a plain "
        "receive-and-decode loop %.2f us, ratio %.2f; the plain loop at the daemon's priority "
        "(nice %d) %.2f us, ratio %.2f (per pass, to plain/to plain at nice %d: %s); %d hosts "
        "available\n",
        n - 1, separate ? "separate cores" : "one core", median(daemonPer) * 1e6,
        median(plainPer) * 1e6, median(ratios), daemonNice, median(atNicePer) * 1e6,
        median(atNiceRatios), daemonNice, each.c_str(), c.available);
}
BENCHMARK(BM_LoadIngest)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Iterations(7)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

// The server CPU of a full load query is measured honestly against what
// else the daemon does: the hosts' load updates of the pass before a batch
// are taken in before anything is measured; the daemon's own periodic work
// (exchange passes, announcements, aging) is measured as a rate over a
// whole exchange interval and taken off the batch's time; the daemon and
// the client each have a core of their own, so neither's work lands on the
// other's clock by sharing one.  Beside it, in turns, a plain server sends
// the same reply bytes over the same path: what the kernel spends on the
// connection and the 64 kB send, which no daemon change can remove.
//
// Arguments: the hosts, and whether the client has a core of its own (1)
// or shares the server's (0).
void BM_FullLoadQuery(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const bool separate = state.range(1) != 0;
    const long passMs = 1000;
    Topology topo;
    if (!topo.ok()) {
        state.SkipWithError("no network namespaces (needs root)");
        return;
    }
    const Placement cores = placementOf(separate);
    Master m(topo, n, params(static_cast<int>(passMs / 1000)));
    if (!waitMaster(m, 60000)) {
        state.SkipWithError(("the daemon does not answer as master; see " + m.log()).c_str());
        return;
    }
    const Pinned pinned(m.pid(), cores);
    Generator g(m);
    if (!g.ok()) {
        state.SkipWithError("no generator socket");
        return;
    }
    for (int p = 0; p < 3; p++) {
        g.pass(passMs / 2);
        g.listen(passMs / 2);
    }
    const Census c = census(m);
    const std::vector<char> request = loadRequest(n);
    const std::vector<char> reply = fetchReply(m, request);
    PlainServer plain(topo, reply, request.size(), cores.server);
    // The daemon runs at its configured priority (nice -20 unless
    // NQX_DAEMON_NICE_ROQ says otherwise): beside the plain server at the
    // clients' priority, one at the daemon's tells what that priority
    // costs any server on one core from what the daemon itself does.
    errno = 0;
    int daemonNice = getpriority(PRIO_PROCESS, static_cast<id_t>(m.pid()));
    if (daemonNice == -1 && errno != 0)
        daemonNice = 0;
    PlainServer plainAtNice(topo, reply, request.size(), cores.server, daemonNice);
    if (reply.empty() || plain.port() < 0 || plainAtNice.port() < 0) {
        state.SkipWithError("no reply to copy, or no plain server");
        return;
    }
    // A batch is taken in chunks with a pass of the hosts' updates between
    // them, outside what is measured: on a busy machine a whole batch can
    // outlast the hosts' inactivity limit, and a reply of unavailable hosts
    // costs less than the one asked about.  Daemon and plain server take
    // turns chunk by chunk, so both see the same moments of the machine.
    const int batch = 500, chunk = 100;
    std::vector<double> perRequest, plainPerRequest, idleRates, ratios;
    std::vector<double> atNicePerRequest, atNiceRatios;
    int leastAvailable = n;
    CpuSplit daemonSplit, plainSplit;
    long daemonRuns = 0, atNiceRuns = 0, queries = 0;
    for (auto _ : state) {
        double used = 0, plainUsed = 0, atNiceUsed = 0;
        int answered = 0;
        double idle = 0;
        for (int done = 0; done < batch; done += chunk) {
            g.pass(0);
            g.listen(300);
            if (done == 0)
                idle = cpuOver(m, g, passMs) / (static_cast<double>(passMs) / 1000);
            const CpuSplit d0 = cpuSplit(m.pid());
            long runs = timesRun(m.pid());
            double before = m.cpu();
            const double t = nowSec();
            for (int i = 0; i < chunk; i++)
                answered += loadQuery(m, request, false).listed == 0;
            used += m.cpu() - before - idle * (nowSec() - t);
            daemonRuns += timesRun(m.pid()) - runs;
            daemonSplit.add(d0, cpuSplit(m.pid()));
            const Census after = census(m);
            leastAvailable = std::min(leastAvailable, after.available);
            const CpuSplit p0 = cpuSplit(plain.pid());
            before = bench::processCpuSeconds(plain.pid());
            for (int i = 0; i < chunk; i++)
                answered += plainQuery(plain.port(), request, reply.size());
            plainUsed += bench::processCpuSeconds(plain.pid()) - before;
            plainSplit.add(p0, cpuSplit(plain.pid()));
            before = bench::processCpuSeconds(plainAtNice.pid());
            runs = timesRun(plainAtNice.pid());
            for (int i = 0; i < chunk; i++)
                answered += plainQuery(plainAtNice.port(), request, reply.size());
            atNiceUsed += bench::processCpuSeconds(plainAtNice.pid()) - before;
            atNiceRuns += timesRun(plainAtNice.pid()) - runs;
        }
        if (answered != 3 * batch) {
            state.SkipWithError("a load query was not answered");
            return;
        }
        queries += batch;
        const double per = used / batch;
        perRequest.push_back(per);
        plainPerRequest.push_back(plainUsed / batch);
        idleRates.push_back(idle);
        ratios.push_back(plainUsed > 0 ? per * batch / plainUsed : 0);
        atNicePerRequest.push_back(atNiceUsed / batch);
        atNiceRatios.push_back(atNiceUsed > 0 ? per * batch / atNiceUsed : 0);
        state.SetIterationTime(per);
    }
    std::vector<double> sorted = perRequest;
    std::sort(sorted.begin(), sorted.end());
    state.counters["server_cpu_us_best"] = sorted.front() * 1e6;
    state.counters["server_cpu_us_median"] = median(perRequest) * 1e6;
    state.counters["plain_server_cpu_us_median"] = median(plainPerRequest) * 1e6;
    state.counters["ratio_to_plain_median"] = median(ratios);
    state.counters["plain_at_daemon_nice_cpu_us_median"] = median(atNicePerRequest) * 1e6;
    state.counters["ratio_to_plain_at_daemon_nice_median"] = median(atNiceRatios);
    state.counters["idle_cpu_ms_per_s"] = median(idleRates) * 1e3;
    const double daemonRunsPer = queries > 0 ? static_cast<double>(daemonRuns) / queries : 0;
    const double atNiceRunsPer = queries > 0 ? static_cast<double>(atNiceRuns) / queries : 0;
    state.counters["daemon_runs_per_request"] = daemonRunsPer;
    state.counters["plain_at_daemon_nice_runs_per_request"] = atNiceRunsPer;
    state.counters["hosts_listed"] = c.listed;
    state.counters["hosts_available"] = leastAvailable;
    std::string each;
    for (size_t i = 0; i < perRequest.size(); i++)
        each += (i ? ", " : "") + std::to_string(static_cast<int>(perRequest[i] * 1e6)) + "/" +
                std::to_string(static_cast<int>(plainPerRequest[i] * 1e6)) + "/" +
                std::to_string(static_cast<int>(atNicePerRequest[i] * 1e6));
    printf(
        "full load query of %d hosts (at least %d available) over TCP, %zu-byte reply: %.0f us of "
        "master CPU per request (median of %zu batches of %d; best %.0f us); a plain server "
        "sending the same bytes %.0f us; ratio %.2f; the plain server at the daemon's priority "
        "(nice %d) %.0f us, ratio %.2f; master/plain/plain at nice %d per batch: %s; master idle "
        "%.1f ms of CPU a second; cores %d (server) and %d (client); kernel share of the CPU: "
        "daemon %.0f%%, plain server %.0f%%; times put on a core per request: daemon %.2f, plain "
        "server at the daemon's priority %.2f\n",
        c.listed, leastAvailable, reply.size(), median(perRequest) * 1e6, perRequest.size(), batch,
        sorted.front() * 1e6, median(plainPerRequest) * 1e6, median(ratios), daemonNice,
        median(atNicePerRequest) * 1e6, median(atNiceRatios), daemonNice, each.c_str(),
        median(idleRates) * 1e3, cores.server, cores.client, daemonSplit.kernelPercent(),
        plainSplit.kernelPercent(), daemonRunsPer, atNiceRunsPer);
}
BENCHMARK(BM_FullLoadQuery)
    ->Args({1000, 0})
    ->Args({1000, 1})
    ->Args({10000, 0})
    ->Args({10000, 1})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
    startAffinity();
    struct sigaction sa = {};
    sa.sa_handler = onSignal;
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
    setvbuf(stdout, nullptr, _IOLBF, 0);
    if (bench::daemonBinary().empty())
        return 1;
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
