// How long a second client waits for the master's answers while one sender
// after another tries to crash, stall or hold it: the senders of the daemon
// test ControlDaemon.OneSenderHoldsNoOneElse, each at work for 3 s, against
// the real daemon as the master of a 1,000-host cluster (999 hosts without
// load, as right after a start).  The second client, on a cluster host,
// pings and asks for a placement in turn, back to back, and sends a
// datagram again after a second without an answer, as the library does.
// For each sender: the longest and the 99th-percentile wait of that
// client's answers while the sender works, the same waits up to each
// reply's arrival as the kernel stamped it (the client's own waits for a
// processor left out), the answers it got, and for the forger the errors
// that came back to the daemons' port (none is due).  The second client is
// a process of its own at a real-time priority (client_rt 1), so that its
// waits are the daemon's, not its own turn for a processor behind the
// senders' threads.
// The rows after the floods: a ping flood from one socket, outsiders
// holding idle connections, a user keeping slave-configuration channels,
// unread lists of all hosts, text-against-number selects at full rate, and
// a local user checking its own password with wrong ones (root's own
// checks meanwhile: root_check_worst_ms), registrations from 20,000
// addresses at full rate, a local user pinging from 4,000 sockets, a
// local user sending costly selects from one socket at full rate (root's
// load queries meanwhile, each from a fresh reserved port:
// root_load_worst_ms), and local users opening a new socket for each ping
// at full rate (root's own calls meanwhile, a new socket from a reserved
// port each: root_fresh_worst_ms and root_fresh_lost).
// Then the relays to a stopped
// peer, each against daemons in network namespaces, the second client a
// local client of the relaying daemon's host: configuration requests (19)
// and requests to be validated at a slave whose master is stopped,
// password removals and a user's stores at a master one of whose
// candidates is stopped, and requests held for another cluster whose
// master is stopped.  Last, pings forged as a cluster host from one of its
// reserved ports at full rate, the second client root of that host on
// another.
// Target: every answer within 100 ms.  The first row, without a sender, is
// the floor of the machine.
//
// Needs root (h3, the forger's host, is a network namespace of its own,
// and so is every daemon of the relay rows; passwords are checked by the
// tests' PAM module in the daemons' mount namespaces).
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "base/roq/core/testsupport/placebody.h"
#include "bench/support/benchcluster.h"
#include "cred/aesconf.h"
#include "msg/auth.h"
#include "msg/header.h"
#include "msg/rec_conf.h"
#include "msg/rec_place.h"
#include "msg/reqcode.h"
#include "tests/support/forgingsocket.h"
#include "tests/support/netns.h"
#include "tests/support/nscluster.h"
#include "tests/support/testutil.h"

namespace {

using clock_type = std::chrono::steady_clock;
using testutil::chainSelect;
using testutil::DecisionAsk;
using testutil::decisionBody;
using testutil::placementBody;
using testutil::xdrEncode;

// How long each sender works while the waits are counted.
constexpr auto kPhase = std::chrono::seconds(3);

// A request: its header (code, reference 7, the body's length unless
// length is given) and body.
std::vector<char> request(int code, const std::vector<char>& body = {}, int64_t length = -1) {
    std::vector<char> head = xdrEncode(
        [&](XDR* x) {
            ZEBHeader h;
            initZEBHeader_(&h);
            h.opCode = static_cast<int16_t>(code);
            h.refCode = 7;
            h.version = 34;
            h.length =
                static_cast<int32_t>(length >= 0 ? length : static_cast<int64_t>(body.size()));
            xdr_ZEBHeader(x, &h);
        },
        64);
    head.insert(head.end(), body.begin(), body.end());
    return head;
}

sockaddr_in address(const char* addr, int port) {
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr, &a.sin_addr);
    return a;
}

// A socket of type bound to addr:port (port 0: any), connected to
// toAddr:to when to is given; -1 when that fails.
int socketFrom(int type, const char* addr, int port = 0, int to = 0,
               const char* toAddr = "127.0.0.1") {
    const int fd = testutil::socketOwnedBy(
        0, type, testutil::socketEnd(AF_INET, addr, static_cast<uint16_t>(port)), false);
    if (fd < 0)
        return -1;
    const sockaddr_in d = address(toAddr, to);
    if (to != 0 && connect(fd, reinterpret_cast<const sockaddr*>(&d), sizeof d) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

void sendTo(int fd, const std::vector<char>& bytes, int port, const char* to = "127.0.0.1") {
    const sockaddr_in d = address(to, port);
    (void)!sendto(fd, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&d),
                  sizeof d);
}

// The wall clock in ns, as the kernel stamps arriving datagrams.
int64_t wallNs() {
    timespec t;
    clock_gettime(CLOCK_REALTIME, &t);
    return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

// The reply code of the next datagram on fd within waitMs; 0 when none.
// With arrivedNs, on a socket with SO_TIMESTAMPNS: when the kernel took
// the reply in (wallNs), whenever this thread got to read it.
int awaitCode(int fd, int waitMs, int64_t* arrivedNs = nullptr) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, waitMs) != 1)
        return 0;
    std::vector<char> buf(65536);
    iovec io = {buf.data(), buf.size()};
    char control[CMSG_SPACE(sizeof(timespec))] = {};
    msghdr m = {};
    m.msg_iov = &io;
    m.msg_iovlen = 1;
    m.msg_control = control;
    m.msg_controllen = sizeof control;
    const ssize_t n = recvmsg(fd, &m, 0);
    if (n <= 0)
        return 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&m); arrivedNs != nullptr && c != nullptr;
         c = CMSG_NXTHDR(&m, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
            timespec t;
            memcpy(&t, CMSG_DATA(c), sizeof t);
            *arrivedNs = static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
        }
    }
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(n), XDR_DECODE);
    ZEBHeader h;
    initZEBHeader_(&h);
    const bool ok = xdr_ZEBHeader(&x, &h);
    xdr_destroy(&x);
    return ok ? h.opCode : 0;
}

// The calling process (which must have no other thread) moves into the
// named network namespace; false when it cannot.
using testutil::enterNetns;

// The second client runs at a real-time priority where it may (root), so
// that it never waits for a processor behind the senders or anything else
// on the machine: its waits are then the daemon's.  1 when it does.
int32_t takeRealTime() {
    sched_param p = {};
    p.sched_priority = 1;
    return sched_setscheduler(0, SCHED_FIFO, &p) == 0 ? 1 : 0;
}

// Moves n bytes between buf and the pipe fd, whole: false when it ends
// or fails first.
bool movePipe(int fd, void* buf, size_t n, bool out) {
    char* p = static_cast<char*>(buf);
    while (n > 0) {
        const ssize_t r = out ? write(fd, p, n) : read(fd, p, n);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            return false;
        p += r;
        n -= static_cast<size_t>(r);
    }
    return true;
}

bool readAll(int fd, void* to, size_t n) {
    return movePipe(fd, to, n, false);
}

bool writeAll(int fd, const void* from, size_t n) {
    return movePipe(fd, const_cast<void*>(from), n, true);
}

// Where the second client asks: from an address (in a network namespace
// of its own, or this process's), of the daemon at an address, naming its
// host in its placement requests.
struct ProbeTarget {
    std::string netns;
    std::string from = "127.0.0.2";
    std::string to = "127.0.0.1";
    std::string host = "h1";
    int port = 0;  // the client's source port; 0: any
};

// The second client, a process of its own: its waits, kept while counting
// is on, come back to this process when counting ends.
class Prober {
  public:
    explicit Prober(int port, const ProbeTarget& target = {}) {
        int cmd[2], res[2];
        if (pipe2(cmd, O_CLOEXEC) != 0 || pipe2(res, O_CLOEXEC) != 0)
            return;
        pid_ = fork();
        if (pid_ == 0) {
            close(cmd[1]);
            close(res[0]);
            run(port, target, cmd[0], res[1], takeRealTime());
            _exit(0);
        }
        close(cmd[0]);
        close(res[1]);
        cmd_ = cmd[1];
        res_ = res[0];
    }
    ~Prober() {
        if (cmd_ >= 0)
            close(cmd_);  // the client ends at the end of its pipe
        if (pid_ > 0)
            waitpid(pid_, nullptr, 0);
        if (res_ >= 0)
            close(res_);
    }
    // Counting starts (the waits so far forgotten), or ends and the waits
    // come back.
    void count(bool on) {
        const char c = on ? '+' : '-';
        if (!writeAll(cmd_, &c, 1) || on)
            return;
        uint32_t n = 0, m = 0;
        int32_t unanswered = 0;
        waits_.clear();
        arrivals_.clear();
        if (!readAll(res_, &realTime_, sizeof realTime_) ||
            !readAll(res_, &unanswered, sizeof unanswered) || !readAll(res_, &n, sizeof n))
            return;
        waits_.resize(n);
        if (!readAll(res_, waits_.data(), n * sizeof(double)) || !readAll(res_, &m, sizeof m))
            return;
        arrivals_.resize(m);
        if (!readAll(res_, arrivals_.data(), m * sizeof(double)))
            return;
        unanswered_ = unanswered;
    }
    // 1 when the client runs at a real-time priority.
    int realTime() const { return realTime_; }
    // The waits counted, in ms, sorted; and the requests left unanswered.
    // With arrivals, each wait ends when the reply arrived instead of when
    // the client read it.
    std::vector<double> waits(int* unanswered, bool arrivals = false) const {
        std::vector<double> w = arrivals ? arrivals_ : waits_;
        std::sort(w.begin(), w.end());
        *unanswered = unanswered_;
        return w;
    }

  private:
    // The client's loop: a ping and a placement in turn, each sent again
    // after a second without an answer; between requests, the commands.
    static void run(int port, const ProbeTarget& target, int cmd, int res, int32_t realTime) {
        if (!target.netns.empty() && !enterNetns(target.netns))
            return;
        const int fd = socketFrom(SOCK_DGRAM, target.from.c_str(), target.port);
        const int on = 1;
        setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
        const std::vector<char> ping = request(ROQ_PING);
        const std::vector<char> place =
            request(ROQ_PLACEMENT, placementBody("select[type==any]", target.host.c_str()));
        bool counting = false;
        std::vector<double> waits, arrivals;
        int32_t unanswered = 0;
        for (int round = 0;; round++) {
            pollfd p = {cmd, POLLIN, 0};
            while (poll(&p, 1, 0) == 1) {
                char c;
                if (read(cmd, &c, 1) != 1) {
                    close(fd);
                    return;
                }
                if (c == '+') {
                    counting = true;
                    waits.clear();
                    arrivals.clear();
                    unanswered = 0;
                } else {
                    counting = false;
                    const uint32_t n = static_cast<uint32_t>(waits.size());
                    const uint32_t m = static_cast<uint32_t>(arrivals.size());
                    writeAll(res, &realTime, sizeof realTime);
                    writeAll(res, &unanswered, sizeof unanswered);
                    writeAll(res, &n, sizeof n);
                    writeAll(res, waits.data(), n * sizeof(double));
                    writeAll(res, &m, sizeof m);
                    writeAll(res, arrivals.data(), m * sizeof(double));
                }
            }
            const auto start = clock_type::now();
            const int64_t sent = wallNs();
            int64_t arrived = 0;
            bool answered = false;
            while (!answered && clock_type::now() - start < std::chrono::seconds(30)) {
                sendTo(fd, round % 2 == 0 ? ping : place, port, target.to.c_str());
                answered = awaitCode(fd, 1000, &arrived) != 0;
            }
            const double ms =
                std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
            if (!counting)
                continue;
            if (answered) {
                waits.push_back(ms);
                arrivals.push_back(arrived > sent ? static_cast<double>(arrived - sent) / 1e6 : ms);
            } else {
                unanswered++;
            }
        }
    }
    pid_t pid_ = -1;
    int cmd_ = -1, res_ = -1;
    int32_t realTime_ = 0;
    std::vector<double> waits_, arrivals_;
    int unanswered_ = 0;
};

// The PAM service "roq" in dir: the test module, whose password is
// "right" and whose failures ask for a delay of 2 s.
void writePamService(const std::string& dir) {
    const std::string module = ROQ_PAM_TEST_MODULE;
    std::ofstream(dir + "/roq") << "auth required " << module << " pass=right delay=2000000\n"
                                << "account required " << module << "\n";
}

// A password as the clients send it, enciphered with the built-in keys
// (neither the daemons here nor this program have a key file).
std::string cipherText(const char* password) {
    char* t = encryptPassword(password);
    std::string text = t != nullptr ? t : "";
    free(t);
    return text;
}

// The body of a password request (28, 31) for user with text; with the
// administrator's block of a removal (29) when remove.
std::vector<char> passwdBody(const std::string& user, const std::string& text,
                             bool remove = false) {
    return xdrEncode(
        [&](XDR* x) {
            std::string name = user, b0(64, '\0'), b1(64, '\0');
            b0.replace(0, text.size(), text);
            b1.replace(0, text.size(), text);
            passwdReq req{&name[0], &b0[0], &b1[0]};
            xdr_passwdReq(x, &req);
            if (remove) {
                nqxAuth a;
                memset(&a, 0, sizeof a);
                strcpy(a.userName, "root");
                a.kind = 5;
                ZEBHeader h;
                initZEBHeader_(&h);
                xdr_nqxAuth(x, &a, &h);
            }
        },
        4096);
}

// h3's address: the far end of a namespace of its own, where a forger can
// take the daemons' port (here the daemon holds it on every address).
std::string& forgerAddress() {
    static std::string address;
    return address;
}

// Source i of the many-source flood row's outside addresses.
std::string forgedSource(int i) {
    return "10.98." + std::to_string(i / 200) + "." + std::to_string(1 + i % 200);
}

// The daemon as h0, the master of 1,000 hosts, started once for every row.
struct Master {
    bench::TempDir conf, logs, pam, share;
    testutil::Netns forger;
    pid_t pid = -1;
    int port = 0;
    Master() {
        if (forger.ok())
            forgerAddress() = forger.there();
        const std::string bin = bench::daemonBinary();
        if (bin.empty())
            return;
        port = bench::freePort(37600);
        // h1 (127.0.0.2) is the second client's host, h2 (127.0.0.3) the
        // senders' that belong to the cluster.
        bench::writeCluster(conf.path(), logs.path(), 1000, port, [](int i) {
            if (i == 3 && !forgerAddress().empty())
                return forgerAddress();
            return i < 3 ? "127.0.0." + std::to_string(i + 1) : bench::hostAddress(i);
        });
        // The outsiders are named: an address the hosts file does not give
        // would be asked of the machine's resolver.  The password
        // service's socket lives in the log directory.
        std::ofstream(conf.file("hosts"), std::ios::app) << outsiders();
        std::ofstream(conf.file("nqx.conf"), std::ios::app)
            << "NQX_RUNDIR=" << logs.path() << "/run\nNQX_NON_PRIVILEGED_PORTS=y\n"
            << "NQX_XF_NON_PRIVILEGED_PORTS=y\n"
            // Registrations are kept (the registration row).
            << "NQX_REG_FLOAT_HOSTS=y\nNQB_SHAREDIR=" << share.path() << "\n";
        // Passwords are checked by the test PAM module, in a mount
        // namespace of the daemon's own: "right" is every account's, and a
        // failure asks for PAM's delay of 2 s, as real modules do.
        writePamService(pam.path());
        pid = bench::spawnDaemon({"/usr/bin/unshare", "-m", "--propagation", "private", "/bin/sh",
                                  "-c", "mount --bind \"$0\" /etc/pam.d && exec \"$1\" -d \"$2\"",
                                  pam.path(), bin, conf.path()},
                                 {"VIRTUAL_HOSTNAME=h0"}, logs.file("stdout"));
        const int fd = socketFrom(SOCK_DGRAM, "127.0.0.2");
        for (auto until = clock_type::now() + std::chrono::seconds(60);
             pid > 0 && clock_type::now() < until;) {
            sendTo(fd, request(ROQ_PLACEMENT, placementBody("select[type==any]", "h1")), port);
            if (awaitCode(fd, 200) == ROQE_NO_ERR) {
                close(fd);
                return;
            }
        }
        close(fd);
        std::ifstream out(logs.file("roq.log.h0.txt"));
        fprintf(stderr, "bench: the daemon does not serve; its output:\n%s\n",
                std::string(std::istreambuf_iterator<char>(out), {}).c_str());
        stop();
    }
    ~Master() { stop(); }
    void stop() {
        if (pid <= 0)
            return;
        kill(pid, SIGTERM);
        for (auto until = clock_type::now() + std::chrono::seconds(5);
             clock_type::now() < until && waitpid(pid, nullptr, WNOHANG) == 0;)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        if (waitpid(pid, nullptr, WNOHANG) == 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
    }
    static std::string outsiders() {
        std::string text;
        for (int i = 1; i <= 100; i++)
            text += "127.0.6." + std::to_string(i) + " outsider" + std::to_string(i) + "\n";
        // The sources of the many-source flood row.
        for (int i = 0; i < 800; i++)
            text += forgedSource(i) + " forged" + std::to_string(i) + "\n";
        return text + "127.0.5.1 outsider0\n";
    }
};

Master& master() {
    static Master m;
    return m;
}

// Runs work, a sender, over and over until the phase ends.
void repeat(const std::function<void()>& work) {
    for (auto end = clock_type::now() + kPhase; clock_type::now() < end;)
        work();
}

void holdFor(const std::function<void()>& setUp) {
    setUp();
    std::this_thread::sleep_for(kPhase);
}

// count connections from a client of the cluster that each send ask and
// never read the answer (their receive buffers kept small), held open for
// a phase.
void holdNonReaders(int port, const std::vector<char>& ask, int count) {
    std::vector<int> held;
    holdFor([&] {
        for (int i = 0; i < count; i++) {
            const int c = socketFrom(SOCK_STREAM, "127.0.0.3", 0, port);
            if (c < 0)
                continue;
            int small = 4096;
            setsockopt(c, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
            (void)!send(c, ask.data(), ask.size(), MSG_NOSIGNAL);
            held.push_back(c);
        }
    });
    for (int c : held)
        close(c);
}

int& errorsBack() {
    static int count = -1;
    return count;
}

// Root's longest wait for the password service's answer, in ms (-1: not
// measured in this row).
double& rootServiceWorst() {
    static double ms = -1;
    return ms;
}

// Root's check of its own password in the password-check row: its
// longest wait in ms (-1: not measured in this row), and how many of its
// checks were answered otherwise than "right" (busy, or none).
double& rootCheckWorst() {
    static double ms = -1;
    return ms;
}

int& rootCheckRefused() {
    static int count = 0;
    return count;
}

// Root's fresh-socket calls in the socket-storm row: the longest wait in
// ms (-1: not measured in this row), and the calls left unanswered (2 s).
double& rootFreshWorst() {
    static double ms = -1;
    return ms;
}

int& rootFreshLost() {
    static int count = 0;
    return count;
}

// Connects to the master's password service; -1 when that fails.
int connectService() {
    const std::string path = master().logs.path() + "/run/roq-b1.passwdnpp";
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un a = {};
    a.sun_family = AF_UNIX;
    snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
        return fd;
    close(fd);
    return -1;
}

// Keeps up to n connections of held busy: each one that has its answer,
// or was closed, is closed and made again by make (-1: none now).
void keepBusy(std::vector<int>* held, size_t n, const std::function<int()>& make) {
    for (size_t i = held->size(); i-- > 0;) {
        char b[4096];
        const ssize_t got = recv((*held)[i], b, sizeof b, MSG_DONTWAIT);
        if (got >= 0 || errno != EAGAIN) {
            close((*held)[i]);
            held->erase(held->begin() + static_cast<long>(i));
        }
    }
    while (held->size() < n) {
        const int fd = make();
        if (fd < 0)
            break;
        held->push_back(fd);
    }
}

// Root's longest wait for an answer to its load query in the costly-select
// row, in ms (-1: not measured in this row), and the queries it asked.
double& rootLoadWorst() {
    static double ms = -1;
    return ms;
}

int& rootLoadAsked() {
    static int count = 0;
    return count;
}

// A datagram socket on a reserved port of addr (root's), -1 when none is
// free.
int reservedSocket(const char* addr) {
    for (int port = 1000; port > 600; port--) {
        const int fd = socketFrom(SOCK_DGRAM, addr, port);
        if (fd >= 0)
            return fd;
    }
    return -1;
}

// Sends ask from fd to the daemon's port, again after each second
// without an answer, for at most 30 s: the wait for the answer in ms, -1
// when none came.
double askUntilAnswered(int fd, const std::vector<char>& ask, int port) {
    const auto start = clock_type::now();
    while (clock_type::now() - start < std::chrono::seconds(30)) {
        sendTo(fd, ask, port);
        if (awaitCode(fd, 1000) != 0)
            return std::chrono::duration<double, std::milli>(clock_type::now() - start).count();
    }
    return -1;
}

struct Sender {
    const char* name;
    std::function<void(int port)> run;
};

const std::vector<Sender>& senders() {
    static const std::vector<Sender> all = {
        {"none", [](int) { std::this_thread::sleep_for(kPhase); }},
        {"removal of the master's own record",
         [](int port) {
             const int fd = socketFrom(SOCK_DGRAM, "127.0.0.3");
             char name[] = "h0";
             const std::vector<char> body = xdrEncode(
                 [&](XDR* x) {
                     char* n = name;
                     xdr_hostRemoveReq(x, &n);
                 },
                 64);
             repeat([&] {
                 sendTo(fd, request(ROQ_REMOVE_HOST, body), port);
                 awaitCode(fd, 1000);
             });
             close(fd);
         }},
        {"costliest selects of 512 bytes",
         [](int port) {
             const int fd = socketFrom(SOCK_DGRAM, "127.0.0.3");
             std::vector<std::vector<char>> asks;
             for (const char* term :
                  {"mem>1||", "type==NTX64||", "mem>1|", "mem>1&", "hname=='no'||"})
                 asks.push_back(
                     request(ROQ_PLACEMENT, placementBody(chainSelect(term, 512), "h2")));
             size_t i = 0;
             repeat([&] {
                 sendTo(fd, asks[i++ % asks.size()], port);
                 awaitCode(fd, 1000);
             });
             close(fd);
         }},
        {"over-long selects (15 kB datagrams, 200 kB over connections)",
         [](int port) {
             const int fd = socketFrom(SOCK_DGRAM, "127.0.0.3");
             const std::vector<char> dgram =
                 request(ROQ_PLACEMENT, placementBody(chainSelect("d(fs)|", 15000), "h2"));
             const std::vector<char> big =
                 request(ROQ_PLACEMENT, placementBody(chainSelect("mem>1||", 200000), "h2"));
             repeat([&] {
                 sendTo(fd, dgram, port);
                 awaitCode(fd, 1000);
                 const int c = socketFrom(SOCK_STREAM, "127.0.0.3", 0, port);
                 if (c >= 0) {
                     (void)!send(c, big.data(), big.size(), MSG_NOSIGNAL);
                     awaitCode(c, 1000);
                     close(c);
                 }
             });
             close(fd);
         }},
        {"clients that never read their host information",
         [](int port) {
             std::vector<std::string> names;
             for (int i = 0; i < 1000; i++)
                 names.push_back("h" + std::to_string(i));
             DecisionAsk a;
             a.names = names;
             const std::vector<char> body = decisionBody(a);
             holdNonReaders(port, request(ROQ_GET_HOSTINFO, body), 10);
         }},
        {"an outsider announcing 256 MiB bodies",
         [](int port) {
             repeat([&] {
                 const int c = socketFrom(SOCK_STREAM, "127.0.5.1", 0, port);
                 if (c < 0)
                     return;
                 std::vector<char> bytes = request(ROQ_GET_CONF, {}, 256 << 20);
                 bytes.resize(1 << 20, 'x');
                 (void)!send(c, bytes.data(), bytes.size(), MSG_NOSIGNAL);
                 pollfd p = {c, POLLIN, 0};
                 poll(&p, 1, 1000);
                 close(c);
             });
         }},
        {"a cluster host holding its share of the client table with half headers",
         [](int port) {
             std::vector<int> held;
             holdFor([&] {
                 for (int i = 0; i < 60; i++) {
                     const int c = socketFrom(SOCK_STREAM, "127.0.0.3", 0, port);
                     if (c >= 0 && send(c, "\0\0\0", 3, MSG_NOSIGNAL) == 3)
                         held.push_back(c);
                     else if (c >= 0)
                         close(c);
                 }
             });
             for (int c : held)
                 close(c);
         }},
        {"clients that send half a request and wait",
         [](int port) {
             const std::vector<char> ask =
                 request(ROQ_PLACEMENT, placementBody("select[mem>1]", "h2"));
             std::vector<int> held;
             holdFor([&] {
                 for (int i = 0; i < 16; i++) {
                     const int c = socketFrom(SOCK_STREAM, "127.0.0.3", 0, port);
                     if (c >= 0)
                         (void)!send(c, ask.data(), ask.size() / 2, MSG_NOSIGNAL);
                     if (c >= 0)
                         held.push_back(c);
                 }
             });
             for (int c : held)
                 close(c);
         }},
        {"a local user holding the password service (64 connections, a byte each now and then)",
         [](int) {
             // The user (nobody) tries for 64 connections and comes back for
             // every one the service closes; root asks the service in turn,
             // and its longest wait is counted in rootServiceWorst.
             const std::string path = master().logs.path() + "/run/roq-b1.passwdnpp";
             chmod(master().logs.path().c_str(), 0755);  // every user reaches the socket
             auto connectService = [&path] {
                 const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
                 sockaddr_un a = {};
                 a.sun_family = AF_UNIX;
                 snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
                 if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0)
                     return fd;
                 close(fd);
                 return -1;
             };
             const pid_t user = fork();
             if (user == 0) {
                 if (setgid(65534) != 0 || setuid(65534) != 0)
                     _exit(1);
                 std::vector<int> held;
                 repeat([&] {
                     while (held.size() < 64) {
                         const int fd = connectService();
                         if (fd < 0)
                             break;
                         held.push_back(fd);
                     }
                     for (size_t i = held.size(); i-- > 0;) {
                         if (send(held[i], "r", 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                             errno != EAGAIN) {
                             close(held[i]);
                             held.erase(held.begin() + static_cast<long>(i));
                         }
                     }
                     std::this_thread::sleep_for(std::chrono::milliseconds(100));
                 });
                 _exit(0);
             }
             double worst = 0;
             repeat([&] {
                 std::this_thread::sleep_for(std::chrono::milliseconds(200));
                 const auto start = clock_type::now();
                 const int fd = connectService();
                 char b[64];
                 timeval tv = {30, 0};
                 if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0 ||
                     send(fd, "0", 2, MSG_NOSIGNAL) != 2 || recv(fd, b, sizeof b, 0) <= 0)
                     worst = 30000;
                 if (fd >= 0)
                     close(fd);
                 worst = std::max(
                     worst,
                     std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
             });
             if (user > 0)
                 waitpid(user, nullptr, 0);
             rootServiceWorst() = worst;
         }},
        {"a local user checking its own password with wrong ones, 20 a second and 8 each over "
         "connections and the password service; root checking its own",
         [](int port) {
             // Each wrong password holds its check for PAM's delay of 2 s.
             // Root checks its own password every 100 ms from another
             // address: its longest wait is counted in rootCheckWorst.
             const std::string wrong = cipherText("wrong");
             chmod(master().logs.path().c_str(), 0755);  // every user reaches the service
             const pid_t user = fork();
             if (user == 0) {
                 if (setgid(65534) != 0 || setuid(65534) != 0)
                     _exit(1);
                 const int fd = socketFrom(SOCK_DGRAM, "127.0.0.3");
                 const std::vector<char> check =
                     request(ROQ_CHECK_PASSWD, passwdBody("nobody", wrong));
                 const std::vector<char> store =
                     request(ROQ_SET_PASSWD, passwdBody("nobody", wrong));
                 const std::string set = "3 nobody " + wrong + " " + wrong;
                 std::vector<int> connections, service;
                 int round = 0;
                 repeat([&] {
                     sendTo(fd, round++ % 2 == 0 ? check : store, port);
                     while (awaitCode(fd, 0) != 0) {
                     }
                     keepBusy(&connections, 8, [&] {
                         const int c = socketFrom(SOCK_STREAM, "127.0.0.3", 0, port);
                         if (c >= 0)
                             (void)!send(c, check.data(), check.size(), MSG_NOSIGNAL);
                         return c;
                     });
                     keepBusy(&service, 8, [&] {
                         const int c = connectService();
                         if (c >= 0)
                             (void)!send(c, set.c_str(), set.size() + 1, MSG_NOSIGNAL);
                         return c;
                     });
                     std::this_thread::sleep_for(std::chrono::milliseconds(50));
                 });
                 _exit(0);
             }
             const int fd = socketFrom(SOCK_DGRAM, "127.0.0.2");
             const std::vector<char> mine =
                 request(ROQ_CHECK_PASSWD, passwdBody("root", cipherText("right")));
             double worst = 0;
             int refused = 0;
             repeat([&] {
                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
                 const auto start = clock_type::now();
                 sendTo(fd, mine, port);
                 const int code = awaitCode(fd, 30000);
                 refused += code == ROQE_NO_ERR ? 0 : 1;
                 worst = std::max(
                     worst,
                     std::chrono::duration<double, std::milli>(clock_type::now() - start).count());
             });
             close(fd);
             if (user > 0)
                 waitpid(user, nullptr, 0);
             rootCheckWorst() = worst;
             rootCheckRefused() = refused;
         }},
        {"forged replies and errors from a cluster host's daemons' port",
         [](int port) {
             // From h3's daemons' port; the errors that come back there
             // (none is due) are counted in errorsBack.
             Master& m = master();
             if (!m.forger.ok())
                 return;
             errorsBack() = testutil::inNetns(m.forger.name(), [&] {
                 testutil::UdpClient forger(m.forger.there().c_str(), static_cast<uint16_t>(port));
                 if (!forger.bound())
                     return -1;
                 const char* to = m.forger.here().c_str();
                 int back = 0;
                 repeat([&] {
                     for (int code = ROQE_WRONG_MASTER; code <= ROQE_CPUBIND; code++)
                         forger.send(code, to, static_cast<uint16_t>(port), 34, {1, 2, 3});
                     for (int code : {ROQ_REBOOT, ROQ_LOCK_HOST, ROQ_SHUTDOWN, ROQ_REMOVE_HOST})
                         forger.send(code, to, static_cast<uint16_t>(port), 34, {1, 2, 3});
                     std::this_thread::sleep_for(std::chrono::milliseconds(50));
                     while (auto r = forger.reply())
                         back += r->hdr.opCode != ROQE_NO_ERR ? 1 : 0;
                 });
                 return back;
             });
         }},
        {"floods of refused and unknown datagrams (1,000 a second)",
         [](int port) {
             std::vector<int> outsiders;
             for (int i = 1; i <= 100; i++)
                 outsiders.push_back(
                     socketFrom(SOCK_DGRAM, ("127.0.6." + std::to_string(i)).c_str()));
             const int member = socketFrom(SOCK_DGRAM, "127.0.0.3");
             int round = 0;
             repeat([&] {
                 for (int fd : outsiders)
                     sendTo(fd, request(ROQ_PING), port);
                 sendTo(member, request(90 + round++ % 7), port);
                 std::this_thread::sleep_for(std::chrono::milliseconds(100));
             });
             for (int fd : outsiders)
                 close(fd);
             close(member);
         }},
        {"a ping flood from one socket (as fast as it sends)",
         [](int port) {
             const int fd = socketFrom(SOCK_DGRAM, "127.0.0.3");
             const std::vector<char> ping = request(ROQ_PING);
             repeat([&] {
                 for (int i = 0; i < 1000; i++)
                     sendTo(fd, ping, port);
             });
             close(fd);
         }},
        {"nine addresses outside the cluster holding 50 idle connections each",
         [](int port) {
             // Outsiders may connect from any port here
             // (NQX_XF_NON_PRIVILEGED_PORTS=y), as from reserved ones.
             std::vector<int> held;
             holdFor([&] {
                 for (int a = 1; a <= 9; a++)
                     for (int i = 0; i < 50; i++) {
                         const int c = socketFrom(
                             SOCK_STREAM, ("127.0.6." + std::to_string(a)).c_str(), 0, port);
                         if (c >= 0)
                             held.push_back(c);
                     }
             });
             for (int c : held)
                 close(c);
         }},
        {"a user of a cluster host asking for the slave configuration on 50 connections",
         [](int port) {
             const pid_t user = fork();
             if (user == 0) {
                 if (setgid(65534) != 0 || setuid(65534) != 0)
                     _exit(1);
                 const std::vector<char> ask = request(ROQ_SROQCONF_REQ);
                 std::vector<int> held;
                 repeat([&] {
                     for (size_t i = held.size(); i-- > 0;) {
                         char b[4096];
                         const ssize_t n = recv(held[i], b, sizeof b, MSG_DONTWAIT);
                         if (n == 0 || (n < 0 && errno != EAGAIN)) {
                             close(held[i]);
                             held.erase(held.begin() + static_cast<long>(i));
                         }
                     }
                     while (held.size() < 50) {
                         const int c = socketFrom(SOCK_STREAM, "127.0.0.3", 0, port);
                         if (c < 0)
                             break;
                         (void)!send(c, ask.data(), ask.size(), MSG_NOSIGNAL);
                         held.push_back(c);
                     }
                     std::this_thread::sleep_for(std::chrono::milliseconds(50));
                 });
                 _exit(0);
             }
             if (user > 0)
                 waitpid(user, nullptr, 0);
         }},
        {"clients that never read the list of all hosts (40 connections)",
         [](int port) { holdNonReaders(port, request(ROQ_GET_ALLHOSTS), 40); }},
        {"text-against-number selects at full rate (18 comparisons, 492 bytes, 100 at a time)",
         [](int port) {
             std::string select = "select[";
             for (int i = 0; i < 18; i++)
                 select += std::string(i ? "&&" : "") + "hname>0.30000000000000004";
             select += "]";
             const std::vector<char> ask = request(ROQ_PLACEMENT, placementBody(select, "h2"));
             const int fd = socketFrom(SOCK_DGRAM, "127.0.0.3");
             repeat([&] {
                 for (int i = 0; i < 100; i++)
                     sendTo(fd, ask, port);
                 while (awaitCode(fd, 10) != 0) {
                 }
             });
             close(fd);
         }},
        {"registrations from 20,000 addresses (the loopback's), at full rate",
         [](int port) {
             // One socket sends each registration from another address of
             // 127.200.0.0/16 (IP_PKTINFO), and reads what comes back.
             const int fd = testutil::forgingSocket();
             if (fd < 0)
                 return;
             const sockaddr_in dest = address("127.0.0.1", port);
             int i = 0;
             repeat([&] {
                 const std::string name = "float" + std::to_string(i);
                 const std::vector<char> body = xdrEncode(
                     [&](XDR* x) {
                         char* n = const_cast<char*>(name.c_str());
                         xdr_string(x, &n, 1024);
                     },
                     name.size() + 16);
                 const std::vector<char> msg = request(ROQ_REG_HOST, body);
                 in_addr from = {};
                 from.s_addr =
                     htonl((127u << 24) | (200u << 16) | static_cast<uint32_t>(1 + i % 20000));
                 (void)!testutil::sendFromSource(fd, from, dest, msg.data(), msg.size());
                 char b[512];
                 while (recv(fd, b, sizeof b, 0) > 0) {
                 }
                 i++;
             });
             close(fd);
         }},
        {"a local user pinging from 4,000 sockets at full rate",
         [](int port) {
             testutil::raiseOpenFileLimit(8192);
             const pid_t user = fork();
             if (user == 0) {
                 if (setgid(65534) != 0 || setuid(65534) != 0)
                     _exit(1);
                 std::vector<int> socks;
                 for (int i = 0; i < 4000; i++) {
                     const int fd = socketFrom(SOCK_DGRAM, "127.0.0.1");
                     if (fd < 0)
                         break;
                     socks.push_back(fd);
                 }
                 const std::vector<char> ping = request(ROQ_PING);
                 size_t i = 0;
                 repeat([&] {
                     sendTo(socks[i++ % socks.size()], ping, port);
                     // Replies are not read: each socket's buffer fills and
                     // the kernel drops the rest, as a flooder's would.
                 });
                 _exit(0);
             }
             if (user > 0)
                 waitpid(user, nullptr, 0);
         }},
        {"costly selects from one local user's socket at full rate (root's load queries from "
         "fresh reserved ports)",
         [](int port) {
             const std::vector<std::vector<char>> asks = [] {
                 std::vector<std::vector<char>> a;
                 for (const char* term :
                      {"mem>1||", "type==NTX64||", "mem>1|", "mem>1&", "hname=='no'||"})
                     a.push_back(
                         request(ROQ_PLACEMENT, placementBody(chainSelect(term, 512), "h0")));
                 return a;
             }();
             const pid_t user = fork();
             if (user == 0) {
                 if (setgid(65534) != 0 || setuid(65534) != 0)
                     _exit(1);
                 const int fd = socketFrom(SOCK_DGRAM, "127.0.0.1");
                 size_t i = 0;
                 repeat([&] {
                     sendTo(fd, asks[i++ % asks.size()], port);
                     char b[512];
                     while (recv(fd, b, sizeof b, MSG_DONTWAIT) > 0) {
                     }
                 });
                 _exit(0);
             }
             // Root, as a command-line call asks: a fresh socket on a
             // reserved port each time, sent again after a second without
             // an answer; a process of its own at a real-time priority, as
             // the second client is, so that its waits are the daemon's.
             int res[2];
             if (pipe2(res, O_CLOEXEC) != 0) {
                 if (user > 0)
                     waitpid(user, nullptr, 0);
                 return;
             }
             const pid_t root = fork();
             if (root == 0) {
                 close(res[0]);
                 takeRealTime();
                 DecisionAsk load;
                 load.names = {"h0"};
                 load.numHosts = 10;
                 const std::vector<char> ask = request(ROQ_LOAD_REQ, decisionBody(load));
                 double worst = 0;
                 int32_t asked = 0;
                 repeat([&] {
                     std::this_thread::sleep_for(std::chrono::milliseconds(50));
                     const int fd = reservedSocket("127.0.0.1");
                     if (fd < 0)
                         return;
                     const double ms = askUntilAnswered(fd, ask, port);
                     close(fd);
                     asked++;
                     worst = std::max(worst, ms < 0 ? 30000.0 : ms);
                 });
                 writeAll(res[1], &worst, sizeof worst);
                 writeAll(res[1], &asked, sizeof asked);
                 _exit(0);
             }
             close(res[1]);
             double worst = -1;
             int32_t asked = 0;
             if (root > 0 &&
                 (!readAll(res[0], &worst, sizeof worst) || !readAll(res[0], &asked, sizeof asked)))
                 worst = -1;
             close(res[0]);
             if (root > 0)
                 waitpid(root, nullptr, 0);
             if (user > 0)
                 waitpid(user, nullptr, 0);
             rootLoadWorst() = worst;
             rootLoadAsked() = asked;
         }},
        {"a local user opening new sockets at full rate (a ping from each, two processes)",
         [](int port) {
             std::vector<pid_t> users;
             for (int i = 0; i < 2; i++) {
                 const pid_t user = fork();
                 if (user == 0) {
                     if (setgid(65534) != 0 || setuid(65534) != 0)
                         _exit(1);
                     const std::vector<char> ping = request(ROQ_PING);
                     const sockaddr_in d = address("127.0.0.1", port);
                     repeat([&] {
                         // A port the kernel picks: none the daemon has
                         // seen within seconds.
                         const int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
                         (void)!sendto(fd, ping.data(), ping.size(), 0,
                                       reinterpret_cast<const sockaddr*>(&d), sizeof d);
                         close(fd);
                     });
                     _exit(0);
                 }
                 if (user > 0)
                     users.push_back(user);
             }
             // Root's command-line calls meanwhile: a new socket each, from
             // a reserved port not used for the last seconds, a load query
             // and a ping in turn every 50 ms.
             const std::vector<char> load =
                 request(ROQ_LOAD_REQ, placementBody("select[type==any]", "h0"));
             const std::vector<char> ping = request(ROQ_PING);
             int next = 1001, lost = 0;
             double worst = 0;
             const auto end = clock_type::now() + kPhase;
             for (int i = 0; clock_type::now() < end; i++) {
                 const auto at = clock_type::now() + std::chrono::milliseconds(50);
                 int fd = -1;
                 for (int tries = 0; fd < 0 && tries < 400; tries++) {
                     next = next <= 601 ? 1000 : next - 1;
                     fd = socketFrom(SOCK_DGRAM, "127.0.0.1", next);
                 }
                 if (fd < 0)
                     break;
                 const auto sent = clock_type::now();
                 sendTo(fd, i % 2 == 0 ? load : ping, port);
                 if (awaitCode(fd, 2000) == 0)
                     lost++;
                 else
                     worst = std::max(
                         worst, std::chrono::duration<double, std::milli>(clock_type::now() - sent)
                                    .count());
                 close(fd);
                 std::this_thread::sleep_until(at);
             }
             rootFreshWorst() = worst;
             rootFreshLost() = lost;
             for (pid_t user : users)
                 waitpid(user, nullptr, 0);
         }},
    };
    return all;
}

// Fills the counters of a row from the second client's waits.
void countWaits(benchmark::State& state, const Prober& prober) {
    int unanswered = 0;
    const std::vector<double> w = prober.waits(&unanswered);
    state.counters["answers"] = static_cast<double>(w.size());
    state.counters["unanswered"] = unanswered;
    if (!w.empty()) {
        state.counters["worst_ms"] = w.back();
        state.counters["p99_ms"] = w[w.size() * 99 / 100];
    }
    const std::vector<double> a = prober.waits(&unanswered, true);
    if (!a.empty()) {
        state.counters["worst_arrival_ms"] = a.back();
        state.counters["p99_arrival_ms"] = a[a.size() * 99 / 100];
    }
    state.counters["client_rt"] = prober.realTime();
}

void BM_AnswersBesideASender(benchmark::State& state) {
    Master& m = master();
    if (m.pid <= 0) {
        state.SkipWithError("no daemon");
        return;
    }
    const Sender& s = senders()[static_cast<size_t>(state.range(0))];
    state.SetLabel(s.name);
    static Prober prober(m.port);
    for (auto _ : state) {
        prober.count(true);
        s.run(m.port);
        prober.count(false);
    }
    countWaits(state, prober);
    if (errorsBack() >= 0)
        state.counters["errors_back"] = errorsBack();
    errorsBack() = -1;
    if (rootServiceWorst() >= 0)
        state.counters["root_service_worst_ms"] = rootServiceWorst();
    rootServiceWorst() = -1;
    if (rootCheckWorst() >= 0) {
        state.counters["root_check_worst_ms"] = rootCheckWorst();
        state.counters["root_check_refused"] = rootCheckRefused();
    }
    rootCheckWorst() = -1;
    if (rootLoadWorst() >= 0) {
        state.counters["root_load_worst_ms"] = rootLoadWorst();
        state.counters["root_load_asked"] = rootLoadAsked();
    }
    rootLoadWorst() = -1;
    if (rootFreshWorst() >= 0) {
        state.counters["root_fresh_worst_ms"] = rootFreshWorst();
        state.counters["root_fresh_lost"] = rootFreshLost();
    }
    rootFreshWorst() = -1;
    if (waitpid(m.pid, nullptr, WNOHANG) != 0) {
        m.pid = -1;
        state.SkipWithError("the daemon is gone");
    }
}
BENCHMARK(BM_AnswersBesideASender)->DenseRange(0, 20)->Iterations(1)->Unit(benchmark::kMillisecond);

// The rows of relays to a stopped peer: three daemons in network
// namespaces of their own (rqnode1 the master, rqnode2 the other
// candidate, rqnode3 a slave), sharing one configuration directory and so
// one password file, started once for all these rows.  Long intervals: no
// daemon gives up the stopped master or candidate while a row runs (a
// master is lost after 10 exchange intervals of 5 s).  A relay waits for
// its peer 4 s (the client calls' time-outs, 2 s + 2 s), so each sender
// works 6 s.
constexpr auto kRelayPhase = std::chrono::seconds(6);

// The daemons' binary: the cluster harness looks under
// ROQ_TEST_BINARY_DIR, the benchmark build's is under ROQ_BENCH_BINARY_DIR.
void pointHarnessAtBinary() {
    if (const char* dir = getenv("ROQ_BENCH_BINARY_DIR"))
        setenv("ROQ_TEST_BINARY_DIR", dir, 1);
}

struct Peers {
    testutil::NsCluster c{3, "EXINTERVAL=5\nHOST_INACTIVITY_LIMIT=10\nMASTER_INACTIVITY_LIMIT=10\n",
                          2};
    bench::TempDir pam;
    bool up = false;
    Peers() {
        if (!c.ok()) {
            fprintf(stderr, "bench: %s\n", c.why().c_str());
            return;
        }
        writePamService(pam.path());
        c.setNodeSetup("mount --bind " + pam.path() + " /etc/pam.d");
        // The hub is a named host outside the cluster.
        std::ofstream(c.confDir() + "/hosts", std::ios::app) << c.hubAddr() << " rqoutside\n";
        // Stores and removals are saved, and the file's change told to
        // the candidates.
        std::ofstream(c.confDir() + "/passwd.nqxuser").flush();
        for (int i = 0; i < 3; i++)
            if (!c.startServing(i)) {
                fprintf(stderr, "bench: rqnode%d does not serve:\n%s\n", i + 1, c.logs().c_str());
                return;
            }
        // The master tells only the candidates it has heard from.
        up = testutil::NsCluster::waitUntil(60000,
                                            [&] {
                                                return c.allSee({0, 1, 2}, "rqnode1");
                                            }) >= 0 &&
             testutil::NsCluster::waitUntil(30000, [&] {
                 return c.log(0).find("load update from host <rqnode2>") != std::string::npos;
             }) >= 0;
        if (!up)
            fprintf(stderr, "bench: the relay cluster did not come up:\n%s\n", c.logs().c_str());
    }
};

std::unique_ptr<Peers>& peers() {
    static std::unique_ptr<Peers> p;
    return p;
}

// Runs fn in a child moved into the network namespace ns, as user uid
// (0: root) when given; waits for it.
void inNetns(const std::string& ns, const std::function<void()>& fn, uid_t uid = 0) {
    const pid_t child = fork();
    if (child == 0) {
        if (!enterNetns(ns) || (uid != 0 && (setgid(uid) != 0 || setuid(uid) != 0)))
            _exit(1);
        fn();
        _exit(0);
    }
    if (child > 0)
        waitpid(child, nullptr, 0);
}

// Sends ask from fd to addr:port every 20 ms for the relay phase, reading
// whatever answers come back.
void relayAsks(int fd, const std::vector<char>& ask, const std::string& addr, int port) {
    for (auto end = clock_type::now() + kRelayPhase; fd >= 0 && clock_type::now() < end;) {
        sendTo(fd, ask, port, addr.c_str());
        while (awaitCode(fd, 0) != 0) {
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (fd >= 0)
        close(fd);
}

std::vector<char> confBody(const char* file) {
    return xdrEncode([&](XDR* x) {
        nqxConfFile req = {};
        snprintf(req.filename, sizeof req.filename, "%s", file);
        req.count = -1;
        ZEBHeader h;
        initZEBHeader_(&h);
        xdr_nqxConfFile(x, &req, &h);
    });
}

struct PeerRow {
    const char* name;
    int stopped;  // the node whose daemon is stopped while the row runs
    int relay;    // the node whose daemon relays, which the second client asks
    std::function<void(testutil::NsCluster&)> send;
};

const std::vector<PeerRow>& peerRows() {
    using testutil::NsCluster;
    static const std::vector<PeerRow> all = {
        {"configuration requests (19) of a cluster host at a slave, 50 a second, the master "
         "stopped",
         0, 2,
         [](NsCluster& c) {
             inNetns(c.node(1).ns, [&] {
                 relayAsks(socketFrom(SOCK_DGRAM, c.node(1).addr.c_str()),
                           request(ROQ_GET_CONF, confBody("nqx.conf")), c.node(2).addr, c.port());
             });
         }},
        {"requests of a host outside the cluster at a slave (validated by the master), 50 a "
         "second, the master stopped",
         0, 2,
         [](NsCluster& c) {
             inNetns(c.hub(), [&] {
                 relayAsks(socketFrom(SOCK_DGRAM, c.hubAddr().c_str()), request(ROQ_GET_MASTINFO),
                           c.node(2).addr, c.port());
             });
         }},
        {"password removals (29) by root of a cluster host at the master, 50 a second, a "
         "candidate stopped",
         1, 0,
         [](NsCluster& c) {
             inNetns(c.node(2).ns, [&] {
                 relayAsks(reservedSocket(c.node(2).addr.c_str()),
                           request(ROQ_REMOVE_PASSWD, passwdBody("nosuch", "", true)),
                           c.node(0).addr, c.port());
             });
         }},
        {"a local user storing its own password (31) at the master, 50 a second, a candidate "
         "stopped",
         1, 0,
         [](NsCluster& c) {
             const std::string right = cipherText("right");
             inNetns(
                 c.node(0).ns,
                 [&] {
                     relayAsks(socketFrom(SOCK_DGRAM, c.node(0).addr.c_str()),
                               request(ROQ_SET_PASSWD, passwdBody("nobody", right)), c.node(0).addr,
                               c.port());
                 },
                 65534);
         }},
    };
    return all;
}

// The second client is a local client of the relaying daemon's host (its
// loopback address), a sender of its own beside every relaying one.
ProbeTarget localClientOf(const testutil::NsCluster& c, int node) {
    return {c.node(node).ns, "127.0.0.1", c.node(node).addr, c.node(node).name};
}

void BM_AnswersBesideAStoppedPeer(benchmark::State& state) {
    const size_t row = static_cast<size_t>(state.range(0));
    const PeerRow& r = peerRows()[row];
    state.SetLabel(r.name);
    if (!peers()) {
        pointHarnessAtBinary();
        peers() = std::make_unique<Peers>();
    }
    Peers& p = *peers();
    if (!p.up) {
        state.SkipWithError("no relay cluster");
        return;
    }
    testutil::NsCluster& c = p.c;
    Prober prober(c.port(), localClientOf(c, r.relay));
    for (auto _ : state) {
        kill(c.node(r.stopped).pid, SIGSTOP);
        prober.count(true);
        r.send(c);
        prober.count(false);
        kill(c.node(r.stopped).pid, SIGCONT);
    }
    countWaits(state, prober);
    // The stopped peer catches up before the next row.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    for (int i = 0; i < 3; i++)
        if (!c.alive(i))
            state.SkipWithError("a daemon is gone");
    // The cluster's namespaces are the process's own: the next cluster
    // needs them gone.
    if (row + 1 == peerRows().size())
        peers().reset();
}
BENCHMARK(BM_AnswersBesideAStoppedPeer)
    ->DenseRange(0, 3)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Requests held for another cluster's answer, that cluster's master
// stopped: two clusters of one daemon each (ns1 and ns2); a local user of
// ns1's master keeps 10 connections asking about ns2's host, each made
// again once answered, for 6 s after ns2's master stopped.  Its
// information goes stale twice its cache interval (1 s) after its last
// answer; from then on each request is held until the client's wait is
// nearly over.
void BM_AnswersBesideAStoppedCluster(benchmark::State& state) {
    using testutil::NsCluster;
    state.SetLabel("requests held for a stopped remote cluster (10 connections of a local user)");
    pointHarnessAtBinary();
    NsCluster c({1, 1},
                "EXINTERVAL=1\nEROQ_POLL_INTERVAL=0.5\nHOST_INACTIVITY_LIMIT=2\n"
                "MASTER_INACTIVITY_LIMIT=1\nRETRY_LIMIT=1\nPROBE_TIMEOUT=1\n"
                "CLUSTER_CACHE_INTERVAL=1\n");
    if (!c.ok() || !c.start(0) || !c.start(1) ||
        NsCluster::waitUntil(60000, [&] {
            return c.log(0).find("type=HINFO, From=ns2") != std::string::npos &&
                   c.log(1).find("type=HINFO, From=ns1") != std::string::npos;
        }) < 0) {
        state.SkipWithError("the two clusters do not see each other");
        return;
    }
    Prober prober(c.port(), localClientOf(c, 0));
    DecisionAsk names;
    names.names = {"rqnode1", "ns2"};
    const std::vector<char> ask = request(ROQ_GET_HOSTINFO, decisionBody(names));
    for (auto _ : state) {
        kill(c.node(1).pid, SIGSTOP);
        prober.count(true);
        inNetns(
            c.node(0).ns,
            [&] {
                std::vector<int> held;
                for (auto end = clock_type::now() + kRelayPhase; clock_type::now() < end;) {
                    keepBusy(&held, 10, [&] {
                        const int fd = socketFrom(SOCK_STREAM, c.node(0).addr.c_str(), 0, c.port(),
                                                  c.node(0).addr.c_str());
                        if (fd >= 0)
                            (void)!send(fd, ask.data(), ask.size(), MSG_NOSIGNAL);
                        return fd;
                    });
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                for (int fd : held)
                    close(fd);
            },
            65534);
        prober.count(false);
        kill(c.node(1).pid, SIGCONT);
    }
    countWaits(state, prober);
    // The requests the master held and then answered from what it knew.
    const std::string log = c.log(0);
    int held = 0;
    for (size_t at = log.find("answered from what is known"); at != std::string::npos;
         at = log.find("answered from what is known", at + 1))
        held++;
    state.counters["held_answered"] = held;
}
BENCHMARK(BM_AnswersBesideAStoppedCluster)->Iterations(1)->Unit(benchmark::kMillisecond);

// A flood forged as a cluster host: from h3's network namespace, pings
// with h3's address from its port 1000 as fast as one socket sends, for a
// phase.  The second client here is root of h3 itself, asking from
// another reserved port (1022), whose answers the flood must not cost.
void BM_AnswersBesideAForgedHostFlood(benchmark::State& state) {
    state.SetLabel(
        "pings forged as a cluster host from another of its reserved ports, at full "
        "rate; the second client root of that host");
    Master& m = master();
    if (m.pid <= 0 || !m.forger.ok()) {
        state.SkipWithError("no daemon or no forger's namespace");
        return;
    }
    ProbeTarget target;
    target.netns = m.forger.name();
    target.from = m.forger.there();
    target.to = m.forger.here();
    target.host = "h3";
    target.port = 1022;
    Prober prober(m.port, target);
    const int port = m.port;
    for (auto _ : state) {
        prober.count(true);
        inNetns(m.forger.name(), [&] {
            const int fd = socketFrom(SOCK_DGRAM, m.forger.there().c_str(), 1000);
            if (fd < 0)
                return;
            const std::vector<char> ping = request(ROQ_PING);
            repeat([&] {
                for (int i = 0; i < 1000; i++)
                    sendTo(fd, ping, port, m.forger.here().c_str());
            });
            close(fd);
        });
        prober.count(false);
    }
    countWaits(state, prober);
    if (waitpid(m.pid, nullptr, WNOHANG) != 0) {
        m.pid = -1;
        state.SkipWithError("the daemon is gone");
    }
}
BENCHMARK(BM_AnswersBesideAForgedHostFlood)->Iterations(1)->Unit(benchmark::kMillisecond);

// The waits of a process of its own, at a real-time priority, that runs
// ask(fd) with a fresh socket from socketOf() over and over, each sent
// again after a second without an answer, while work runs: in ms, sorted;
// *lost the asks left unanswered for 30 s.
std::vector<double> waitsDuring(const std::function<int()>& socketOf, const std::vector<char>& ask,
                                int port, int pauseMs, const std::function<void()>& work,
                                int* lost) {
    int res[2], stop[2];
    *lost = 0;
    if (pipe2(res, O_CLOEXEC) != 0)
        return {};
    if (pipe2(stop, O_CLOEXEC) != 0) {
        close(res[0]);
        close(res[1]);
        return {};
    }
    const pid_t asker = fork();
    if (asker == 0) {
        close(res[0]);
        close(stop[1]);
        takeRealTime();
        std::vector<double> waits;
        int32_t unanswered = 0;
        for (pollfd p = {stop[0], POLLIN, 0}; poll(&p, 1, pauseMs) == 0;) {
            const int fd = socketOf();
            if (fd < 0)
                continue;
            const double ms = askUntilAnswered(fd, ask, port);
            close(fd);
            if (ms >= 0)
                waits.push_back(ms);
            else
                unanswered++;
        }
        const uint32_t n = static_cast<uint32_t>(waits.size());
        writeAll(res[1], &unanswered, sizeof unanswered);
        writeAll(res[1], &n, sizeof n);
        writeAll(res[1], waits.data(), n * sizeof(double));
        _exit(0);
    }
    close(res[1]);
    close(stop[0]);
    work();
    close(stop[1]);
    std::vector<double> waits;
    int32_t unanswered = 0;
    uint32_t n = 0;
    if (asker > 0 && readAll(res[0], &unanswered, sizeof unanswered) &&
        readAll(res[0], &n, sizeof n)) {
        waits.resize(n);
        if (!readAll(res[0], waits.data(), n * sizeof(double)))
            waits.clear();
    }
    close(res[0]);
    if (asker > 0)
        waitpid(asker, nullptr, 0);
    std::sort(waits.begin(), waits.end());
    *lost = unanswered;
    return waits;
}

// A row after which the daemon is gone says so, and the rows after it
// start none.
void skipWhenGone(benchmark::State& state, Master& m) {
    if (waitpid(m.pid, nullptr, WNOHANG) != 0) {
        m.pid = -1;
        state.SkipWithError("the daemon is gone");
    }
}

// The counters prefix_worst_ms, prefix_p99_ms, prefix_median_ms and
// prefix_lost of sorted waits.
void countSorted(benchmark::State& state, const std::string& prefix, const std::vector<double>& w,
                 int lost) {
    state.counters[prefix + "_lost"] = lost;
    if (w.empty())
        return;
    state.counters[prefix + "_worst_ms"] = w.back();
    state.counters[prefix + "_p99_ms"] = w[w.size() * 99 / 100];
    state.counters[prefix + "_median_ms"] = w[w.size() / 2];
}

// A flood forged from 800 sources at once, from h3's network namespace
// through one raw socket as fast as it sends: none (the floor, in the
// same run), h3's reserved ports 1-800, or 800 addresses outside the
// cluster (10.98.0.0/16, routed back into the forger's namespace while
// the row runs).  The second client is h1 (pings and placements), and
// root of h1 asks for the hosts' load from a fresh reserved port every
// 50 ms: root_query_*.
void BM_AnswersBesideAManySourceFlood(benchmark::State& state) {
    static const char* const kinds[] = {"none", "pings forged from 800 reserved ports of h3",
                                        "pings forged from 800 addresses outside the cluster"};
    const int kind = static_cast<int>(state.range(0));
    state.SetLabel(kinds[kind]);
    Master& m = master();
    if (m.pid <= 0 || !m.forger.ok()) {
        state.SkipWithError("no daemon or no forger's namespace");
        return;
    }
    std::vector<std::pair<std::string, int>> sources;
    for (int i = 0; i < 800 && kind != 0; i++)
        sources.push_back(kind == 1 ? std::make_pair(m.forger.there(), 1 + i)
                                    : std::make_pair(forgedSource(i), 40000));
    const bool routed =
        kind == 2 && testutil::runCommand("ip route add 10.98.0.0/16 via " + m.forger.there());
    if (kind == 2 && !routed) {
        state.SkipWithError("no route for the outside addresses");
        return;
    }
    static Prober prober(m.port);
    const int port = m.port;
    DecisionAsk load;
    load.names = {"h1"};
    load.numHosts = 10;
    const std::vector<char> ask = request(ROQ_LOAD_REQ, decisionBody(load));
    std::vector<double> root;
    int lost = 0;
    for (auto _ : state) {
        prober.count(true);
        root = waitsDuring(
            [] { return reservedSocket("127.0.0.2"); }, ask, port, 50,
            [&] {
                if (sources.empty()) {
                    std::this_thread::sleep_for(kPhase);
                    return;
                }
                inNetns(m.forger.name(), [&] {
                    std::vector<std::vector<char>> packets;
                    sockaddr_in dest;
                    for (const auto& [from, sport] : sources)
                        packets.push_back(testutil::forgedUdpPacket(
                            from, sport, m.forger.here(), port, request(ROQ_PING), &dest));
                    const int fd = socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_RAW);
                    if (fd < 0)
                        return;
                    size_t i = 0;
                    repeat([&] {
                        for (int k = 0; k < 1000; k++, i = (i + 1) % packets.size())
                            (void)!sendto(fd, packets[i].data(), packets[i].size(), 0,
                                          reinterpret_cast<sockaddr*>(&dest), sizeof dest);
                    });
                    close(fd);
                });
            },
            &lost);
        prober.count(false);
    }
    if (routed)
        testutil::runCommand("ip route del 10.98.0.0/16 via " + m.forger.there());
    countWaits(state, prober);
    countSorted(state, "root_query", root, lost);
    skipWhenGone(state, m);
}
BENCHMARK(BM_AnswersBesideAManySourceFlood)
    ->DenseRange(0, 2)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// Four cheap senders (pings, each from a fresh socket of its own address,
// 127.0.0.2-5, every 5 ms) alone, or beside a local user that keeps four
// costly selects outstanding (another as each is answered): the cheap
// senders' waits, median and p99 (cheap_*).
void BM_CheapSendersBesideCostlyOnes(benchmark::State& state) {
    const bool costly = state.range(0) != 0;
    state.SetLabel(costly ? "four cheap senders beside four costly selects outstanding"
                          : "four cheap senders alone");
    Master& m = master();
    if (m.pid <= 0) {
        state.SkipWithError("no daemon");
        return;
    }
    const int port = m.port;
    std::vector<double> all;
    int lostAll = 0;
    for (auto _ : state) {
        // Three of the cheap senders in processes of their own, the fourth
        // measured with them by waitsDuring's.
        std::vector<std::pair<pid_t, int>> cheap;
        for (int k = 3; k <= 5; k++) {
            int res[2];
            if (pipe2(res, O_CLOEXEC) != 0)
                continue;
            const pid_t child = fork();
            if (child == 0) {
                close(res[0]);
                int lost = 0;
                const std::string from = "127.0.0." + std::to_string(k);
                const std::vector<double> w = waitsDuring(
                    [&] { return socketFrom(SOCK_DGRAM, from.c_str()); }, request(ROQ_PING), port,
                    5, [] { std::this_thread::sleep_for(kPhase); }, &lost);
                const uint32_t n = static_cast<uint32_t>(w.size());
                const int32_t l = lost;
                writeAll(res[1], &l, sizeof l);
                writeAll(res[1], &n, sizeof n);
                writeAll(res[1], w.data(), n * sizeof(double));
                _exit(0);
            }
            close(res[1]);
            cheap.push_back({child, res[0]});
        }
        pid_t user = -1;
        if (costly) {
            user = fork();
            if (user == 0) {
                if (setgid(65534) != 0 || setuid(65534) != 0)
                    _exit(1);
                const std::vector<char> ask =
                    request(ROQ_PLACEMENT, placementBody(chainSelect("mem>1||", 512), "h0"));
                const int fd = socketFrom(SOCK_DGRAM, "127.0.0.1");
                for (int i = 0; i < 4; i++)
                    sendTo(fd, ask, port);
                repeat([&] {
                    if (awaitCode(fd, 1000) != 0)
                        sendTo(fd, ask, port);
                    else
                        for (int i = 0; i < 4; i++)
                            sendTo(fd, ask, port);
                });
                _exit(0);
            }
        }
        int lost = 0;
        all = waitsDuring([] { return socketFrom(SOCK_DGRAM, "127.0.0.2"); }, request(ROQ_PING),
                          port, 5, [] { std::this_thread::sleep_for(kPhase); }, &lost);
        lostAll = lost;
        for (const auto& [child, fd] : cheap) {
            int32_t l = 0;
            uint32_t n = 0;
            if (readAll(fd, &l, sizeof l) && readAll(fd, &n, sizeof n)) {
                std::vector<double> w(n);
                if (readAll(fd, w.data(), n * sizeof(double)))
                    all.insert(all.end(), w.begin(), w.end());
                lostAll += l;
            }
            close(fd);
            waitpid(child, nullptr, 0);
        }
        if (user > 0)
            waitpid(user, nullptr, 0);
    }
    std::sort(all.begin(), all.end());
    countSorted(state, "cheap", all, lostAll);
    skipWhenGone(state, m);
}
BENCHMARK(BM_CheapSendersBesideCostlyOnes)
    ->DenseRange(0, 1)
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond);

// A cluster host (h2) updating a setting of the parameter file over and
// over, each update checked before it is written by two children that run
// the daemon's program in check mode, while another sender (h1) pings every
// 2 ms: the pings' waits (ping_*), the updates made and those answered 1.
// Goal: the worst ping within 10 ms (the children start without a copy of
// the daemon's image, and the file is written off the loop).
void BM_PingsBesideAnUpdate(benchmark::State& state) {
    state.SetLabel("pings beside parameter updates at 1,000 hosts");
    Master& m = master();
    if (m.pid <= 0) {
        state.SkipWithError("no daemon");
        return;
    }
    const int port = m.port;
    std::vector<double> all;
    int lostAll = 0, updates = 0, answered1 = 0;
    for (auto _ : state) {
        all = waitsDuring(
            [] { return socketFrom(SOCK_DGRAM, "127.0.0.2"); }, request(ROQ_PING), port, 2,
            [&] {
                repeat([&] {
                    std::string k = "NQX_MAX_TRY_ADD_HOST";
                    std::string v = std::to_string(4 + updates % 2);
                    char* keys[] = {&k[0]};
                    char* values[] = {&v[0]};
                    confUpdateReq u{1, keys, values};
                    const std::vector<char> ask = request(
                        ROQ_UPDATE_CONF, xdrEncode([&](XDR* x) { xdr_confUpdateReq(x, &u); }));
                    const int c = socketFrom(SOCK_STREAM, "127.0.0.3", 0, port);
                    if (c < 0)
                        return;
                    (void)!send(c, ask.data(), ask.size(), MSG_NOSIGNAL);
                    // A reply of 0 is "no answer" as awaitCode tells it
                    // as well as ROQE_NO_ERR: the file tells which.
                    const int code = awaitCode(c, 20000);
                    close(c);
                    updates++;
                    answered1 += code == ROQE_NO_ERR ? 1 : 0;
                });
            },
            &lostAll);
    }
    std::sort(all.begin(), all.end());
    countSorted(state, "ping", all, lostAll);
    state.counters["updates"] = updates;
    state.counters["updates_answered_0"] = answered1;
    skipWhenGone(state, m);
}
BENCHMARK(BM_PingsBesideAnUpdate)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
