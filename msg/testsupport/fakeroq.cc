// Fake daemons and the fake cluster of the client request path's tests.
#include "msg/testsupport/fakeroq.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>

#include "msg/callroq.h"
#include "msg/clusquery.h"
#include "msg/initenv.h"
#include "msg/namecache.h"
#include "msg/rec_conf.h"
#include "msg/records_cluster.h"
#include "msg/testsupport/socktest.h"
#include "msg/testsupport/xdrtest.h"
#include "msg/xdrutil.h"
#include "util/params.h"

namespace fakeroq {

namespace {

struct sockaddr_in inAddr(const std::string& addr, int port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof a);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, addr.c_str(), &a.sin_addr);
    return a;
}

int boundSocket(int type, const std::string& addr, int port) {
    int s = socket(AF_INET, type, 0);
    if (s < 0)
        throw std::runtime_error("fake daemon: socket failed");
    int one = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in a = inAddr(addr, port);
    if (bind(s, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0) {
        close(s);
        throw std::runtime_error("fake daemon: cannot bind " + addr + ":" + std::to_string(port) +
                                 ": " + strerror(errno));
    }
    return s;
}

// Reads exactly n bytes within a few seconds; false on end or time-out.
bool readFull(int s, uint8_t* buf, size_t n) {
    size_t got = 0;
    while (got < n) {
        struct pollfd p {
            s, POLLIN, 0
        };
        if (poll(&p, 1, 3000) <= 0)
            return false;
        ssize_t r = recv(s, buf + got, n - got, 0);
        if (r <= 0)
            return false;
        got += static_cast<size_t>(r);
    }
    return true;
}

bool decodeHeader(const uint8_t* data, size_t len, ZEBHeader* hdr) {
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char*>(const_cast<uint8_t*>(data)),
                  static_cast<u_int>(len), XDR_DECODE);
    int ok = xdr_ZEBHeader(&xdrs, hdr);
    xdr_destroy(&xdrs);
    return ok != 0;
}

Bytes message(const Answer& a, const ZEBHeader& req) {
    int hs = getHdrSize_();
    ZEBHeader h;
    initZEBHeader_(&h);
    h.opCode = static_cast<int16_t>(a.opCode);
    h.refCode = static_cast<uint16_t>(req.refCode + a.refDelta);
    h.length = static_cast<int32_t>(a.body.size());
    Bytes out(static_cast<size_t>(hs));
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char*>(out.data()), static_cast<u_int>(hs), XDR_ENCODE);
    xdr_ZEBHeader(&xdrs, &h);
    xdr_destroy(&xdrs);
    out.insert(out.end(), a.body.begin(), a.body.end());
    return out;
}

}  // namespace

Daemon::Daemon(const std::string& addr, int port, Handler handler, bool tcp)
    : addr_(addr), port_(port), handler_(std::move(handler)) {
    udp_ = boundSocket(SOCK_DGRAM, addr, port);
    if (tcp) {
        tcp_ = boundSocket(SOCK_STREAM, addr, port);
        listen(tcp_, 8);
    }
    if (pipe(stop_) != 0)
        throw std::runtime_error("fake daemon: pipe failed");
    thread_ = std::thread([this] { run(); });
}

Daemon::~Daemon() {
    char c = 'x';
    (void)!write(stop_[1], &c, 1);
    thread_.join();
    close(stop_[0]);
    close(stop_[1]);
    close(udp_);
    if (tcp_ >= 0)
        close(tcp_);
}

std::vector<int> Daemon::codes() const {
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<int> out;
    for (const Request& r : got_)
        out.push_back(r.hdr.opCode);
    return out;
}

int Daemon::count(int opCode) const {
    int n = 0;
    for (int c : codes())
        n += c == opCode ? 1 : 0;
    return n;
}

int Daemon::countWhenAtLeast(int opCode, int atLeast) const {
    auto counted = [&] {
        int n = 0;
        for (const Request& r : got_)
            n += r.hdr.opCode == opCode ? 1 : 0;
        return n;
    };
    std::unique_lock<std::mutex> lock(mu_);
    arrived_.wait_for(lock, std::chrono::seconds(60), [&] { return counted() >= atLeast; });
    return counted();
}

void Daemon::run() {
    for (;;) {
        struct pollfd p[3] = {{stop_[0], POLLIN, 0}, {udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
        int n = poll(p, tcp_ >= 0 ? 3 : 2, -1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 || p[0].revents)
            return;
        if (p[1].revents & POLLIN)
            serveUdp();
        if (tcp_ >= 0 && (p[2].revents & POLLIN))
            serveTcp();
    }
}

void Daemon::serveUdp() {
    uint8_t buf[65536];
    struct sockaddr_storage from;
    socklen_t fromLen = sizeof from;
    ssize_t n =
        recvfrom(udp_, buf, sizeof buf, 0, reinterpret_cast<struct sockaddr*>(&from), &fromLen);
    int hs = getHdrSize_();
    if (n < hs)
        return;
    Request req{};
    if (!decodeHeader(buf, static_cast<size_t>(n), &req.hdr))
        return;
    req.body.assign(buf + hs, buf + n);
    req.tcp = false;
    {
        std::lock_guard<std::mutex> lock(mu_);
        got_.push_back(req);
    }
    arrived_.notify_all();
    for (const Answer& a : handler_(req))
        send(a, req.hdr, &from, fromLen);
}

void Daemon::send(const Answer& a, const ZEBHeader& req, const void* to, unsigned toLen) {
    Bytes msg = message(a, req);
    int s = udp_;
    if (!a.fromAddr.empty())
        s = boundSocket(SOCK_DGRAM, a.fromAddr, port_);
    sendto(s, msg.data(), msg.size(), 0, static_cast<const struct sockaddr*>(to), toLen);
    if (s != udp_)
        close(s);
}

void Daemon::serveTcp() {
    int s = accept(tcp_, nullptr, nullptr);
    if (s < 0)
        return;
    int hs = getHdrSize_();
    Bytes head(static_cast<size_t>(hs));
    Request req{};
    req.tcp = true;
    if (readFull(s, head.data(), head.size()) && decodeHeader(head.data(), head.size(), &req.hdr) &&
        req.hdr.length >= 0 && req.hdr.length < (1 << 20)) {
        req.body.resize(static_cast<size_t>(req.hdr.length));
        if (readFull(s, req.body.data(), req.body.size())) {
            {
                std::lock_guard<std::mutex> lock(mu_);
                got_.push_back(req);
            }
            arrived_.notify_all();
            std::vector<Answer> answers = handler_(req);
            if (!answers.empty()) {
                Bytes msg = message(answers.front(), req.hdr);
                (void)!::send(s, msg.data(), msg.size(), MSG_NOSIGNAL);
            }
        }
    }
    close(s);
}

Bytes masterInfoBody(const std::string& name, int tcpPort) {
    masterInfo m;
    memset(&m, 0, sizeof m);
    strncpy(m.hostName, name.c_str(), sizeof m.hostName - 1);
    m.portno = htons(static_cast<uint16_t>(tcpPort));
    return xdrtest::encode([&](XDR* x) { return xdr_masterInfo(x, &m); });
}

Bytes stringBody(const std::string& text) {
    std::string copy = text;
    xdrSizedString s{copy.data(), static_cast<int>(copy.size() + 1)};
    return xdrtest::encode([&](XDR* x) { return xdr_sizedString_(x, &s); });
}

Bytes clusterListBody(const std::vector<std::string>& names) {
    std::vector<char*> ptrs;
    std::vector<std::string> copies = names;
    for (std::string& n : copies)
        ptrs.push_back(n.data());
    clusterList l{static_cast<int>(ptrs.size()), ptrs.data()};
    return xdrtest::encode([&](XDR* x) { return xdr_clusterList(x, &l); });
}

Bytes confFileBody(const std::string& name, const std::string& content) {
    nqxConfFile f;
    memset(&f, 0, sizeof f);
    strncpy(f.filename, name.c_str(), sizeof f.filename - 1);
    std::string text = content;
    f.content = text.empty() ? nullptr : text.data();
    f.fileSize = static_cast<int32_t>(text.size());
    f.count = 0;
    return xdrtest::encode([&](XDR* x) { return xdr_nqxConfFile(x, &f, nullptr); });
}

Handler slaveOf(const std::string& master, int port) {
    return [master, port](const Request&) {
        return std::vector<Answer>{Answer::code(2, masterInfoBody(master, port))};
    };
}

int privateLoopbackPort() {
    std::string why;
    socktest::enterNewNetns(&why);  // without one, the shared loopback serves
    for (int tries = 0; tries < 50; tries++) {
        int u = socket(AF_INET, SOCK_DGRAM, 0);
        struct sockaddr_in a = inAddr("0.0.0.0", 0);
        socklen_t len = sizeof a;
        if (bind(u, reinterpret_cast<struct sockaddr*>(&a), sizeof a) != 0 ||
            getsockname(u, reinterpret_cast<struct sockaddr*>(&a), &len) != 0) {
            close(u);
            continue;
        }
        int t = socket(AF_INET, SOCK_STREAM, 0);
        bool free = bind(t, reinterpret_cast<struct sockaddr*>(&a), sizeof a) == 0;
        close(t);
        close(u);
        if (free)
            return ntohs(a.sin_port);
    }
    throw std::runtime_error("no free loopback port");
}

Cluster::Cluster(int port, const std::string& extraConf, int timeoutSec) : port_(port) {
    testutil::writeFile(dir_.file("hosts"),
                        "127.0.0.2 hosta\n127.0.0.3 hostb\n127.0.0.4 hostc\n127.0.0.5 hostd\n");
    testutil::writeFile(dir_.file("nqx.conf"),
                        "NQX_CONFDIR=" + dir_.path() + "\nNQX_SERVERDIR=" + dir_.path() +
                            "\nNQX_ROQ_PORT=" + std::to_string(port_) +
                            "\nNQX_API_RECVTIMEOUT=" + std::to_string(timeoutSec) +
                            "\nNQX_API_CONNTIMEOUT=" + std::to_string(timeoutSec) +
                            "\n"
                            "NQX_ENABLE_ZEB=n\n" +
                            extraConf);
    env_ = std::make_unique<testutil::EnvVar>("NQX_ENVDIR", dir_.path().c_str());
    ns_setMyHostName_(1, "hosta");
    // The names must resolve already while the configuration is read (the
    // master's parameter file is fetched before the configuration sets the
    // name cache up).
    nsCacheOptions opts{};
    opts.hostsDir = dir_.path().c_str();
    ns_initCache_(&opts);
    status_ = initenv_(nullptr, dir_.path().c_str());
    ns_setMyHostName_(1, "hosta");
}

Cluster::~Cluster() {
    resetClusQueryForTest_();
    resetRoqClientForTest_();
    ns_setMyHostName_(0, nullptr);
}

}  // namespace fakeroq
