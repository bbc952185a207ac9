#include "tests/support/testutil.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <ftw.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "util/params.h"

namespace testutil {

namespace {

// The load per processor this program may use, over the last minute: a
// machine that other work keeps busy gives each waiting test its turn
// that much later.
double loadPerProcessor() {
    double load = 0;
    FILE* f = fopen("/proc/loadavg", "r");
    if (f != nullptr) {
        if (fscanf(f, "%lf", &load) != 1)
            load = 0;
        fclose(f);
    }
    cpu_set_t set;
    int cpus = 0;
    if (sched_getaffinity(0, sizeof set, &set) == 0)
        cpus = CPU_COUNT(&set);
    return load / (cpus > 0 ? cpus : 1);
}

}  // namespace

double timeFactor() {
    static const double factor = [] {
        const char* text = getenv("ROQ_TEST_TIME_FACTOR");
        if (text != nullptr && *text != '\0') {
            char* end = nullptr;
            const double f = strtod(text, &end);
            if (end != text && *end == '\0' && f >= 1 && f <= 50)
                return f;
        }
        return std::min(10.0, 1 + loadPerProcessor());
    }();
    return factor;
}

long scaledMs(long ms) {
    return static_cast<long>(static_cast<double>(ms) * timeFactor());
}

TempDir::TempDir() {
    const char* base = getenv("TMPDIR");
    std::string templ = std::string(base && *base ? base : "/tmp") + "/roqtest.XXXXXX";
    if (mkdtemp(templ.data()) == nullptr)
        throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempDir::~TempDir() {
    nftw(
        path_.c_str(),
        [](const char* p, const struct stat*, int, struct FTW*) { return remove(p); }, 16,
        FTW_DEPTH | FTW_PHYS);
}

StderrCapture::StderrCapture() {
    fflush(stderr);
    saved_ = dup(STDERR_FILENO);
    int fd = open(dir_.file("stderr").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || saved_ < 0)
        throw std::runtime_error("cannot capture standard error");
    dup2(fd, STDERR_FILENO);
    close(fd);
}

StderrCapture::~StderrCapture() {
    fflush(stderr);
    dup2(saved_, STDERR_FILENO);
    close(saved_);
}

std::string StderrCapture::text() {
    fflush(stderr);
    return readFile(dir_.file("stderr"));
}

StdoutCapture::StdoutCapture() {
    fflush(stdout);
    saved_ = dup(STDOUT_FILENO);
    int fd = open(dir_.file("stdout").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0 || saved_ < 0)
        throw std::runtime_error("cannot capture standard output");
    dup2(fd, STDOUT_FILENO);
    close(fd);
}

StdoutCapture::~StdoutCapture() {
    fflush(stdout);
    dup2(saved_, STDOUT_FILENO);
    close(saved_);
}

std::string StdoutCapture::text() {
    fflush(stdout);
    return readFile(dir_.file("stdout"));
}

EnvVar::EnvVar(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    hadOld_ = old != nullptr;
    if (old)
        old_ = old;
    if (value)
        setenv(name, value, 1);
    else
        unsetenv(name);
}

EnvVar::~EnvVar() {
    if (hadOld_)
        setenv(name_.c_str(), old_.c_str(), 1);
    else
        unsetenv(name_.c_str());
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

UdpPortQueues udpPortQueues(const std::string& procNet, int port) {
    UdpPortQueues q;
    for (const char* file : {"/udp", "/udp6"}) {
        std::istringstream in(readFile(procNet + file));
        std::string line;
        std::getline(in, line);  // the column names
        while (std::getline(in, line)) {
            // "sl local_address rem_address st tx_queue:rx_queue tr:tm->when
            // retrnsmt uid timeout inode ref pointer drops", the address and
            // the queues' sizes in hexadecimal, the drops in decimal.
            std::istringstream f(line);
            std::string slot, local, remote, state, queues, skip;
            if (!(f >> slot >> local >> remote >> state >> queues))
                return UdpPortQueues{};
            const size_t colon = local.rfind(':'), split = queues.find(':');
            if (colon == std::string::npos || split == std::string::npos)
                return UdpPortQueues{};
            if (std::stol(local.substr(colon + 1), nullptr, 16) != port)
                continue;
            long drops = 0;
            for (int i = 0; i < 7; i++)
                f >> skip;
            if (!(f >> drops))
                return UdpPortQueues{};
            q.found = true;
            q.unread += std::stol(queues.substr(split + 1), nullptr, 16);
            q.drops += drops;
        }
    }
    return q;
}

void writeFile(const std::string& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

bool stampSecondsAgo(const std::string& path, int seconds) {
    struct timespec t[2] = {};
    clock_gettime(CLOCK_REALTIME, &t[0]);
    t[0].tv_sec -= seconds;
    t[1] = t[0];
    return utimensat(AT_FDCWD, path.c_str(), t, 0) == 0;
}

std::vector<std::string> readLines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    std::string line;
    while (std::getline(in, line))
        lines.push_back(line);
    return lines;
}

void snapshotTree(const std::string& dir, std::map<std::string, std::string>* out) {
    DIR* d = opendir(dir.c_str());
    if (d == nullptr)
        return;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.')
            continue;
        const std::string path = dir + "/" + e->d_name;
        struct stat st;
        if (lstat(path.c_str(), &st) != 0)
            continue;
        if (S_ISDIR(st.st_mode))
            snapshotTree(path, out);
        else
            (*out)[path] = readFile(path);
    }
    closedir(d);
}

bool waitChild(pid_t pid, int* status, std::chrono::milliseconds span) {
    pid_t got = 0;
    for (Deadline d(span); (got = waitpid(pid, status, WNOHANG)) == 0 && !d.passed();)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (got != 0)
        return got == pid;
    kill(pid, SIGKILL);
    waitpid(pid, status, 0);
    return false;
}

bool exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

std::string hexWords(const void* data, size_t n) {
    const auto* p = static_cast<const unsigned char*>(data);
    std::string out;
    char t[4];
    for (size_t i = 0; i < n; i++) {
        snprintf(t, sizeof t, "%02x", p[i]);
        out += t;
        if (i % 4 == 3 && i + 1 < n)
            out += ' ';
    }
    return out;
}

std::string sampleConfDir() {
    return ROQ_SAMPLE_CONF;
}

void setParam(int row, const char* value) {
    free(nqParams[row].value);
    nqParams[row].value = value ? strdup(value) : nullptr;
}

int udpSocket(struct sockaddr_in* addr) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (addr)
        *addr = a;
    return fd;
}

void sendTo(const struct sockaddr_in& to) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    sendto(fd, "x", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    close(fd);
}

int tcpListener(const char* addr, uint16_t* port, int backlog) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    int on = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    a.sin_port = htons(*port);
    socklen_t len = sizeof a;
    if (inet_pton(AF_INET, addr, &a.sin_addr) != 1 ||
        bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, backlog) != 0 ||
        getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        close(fd);
        return -1;
    }
    *port = ntohs(a.sin_port);
    return fd;
}

int acceptWithin(int listener, int ms) {
    struct pollfd p = {listener, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(scaledMs(ms))) != 1)
        return -1;
    return accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
}

int connectFrom(const char* addr, uint16_t port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    sockaddr_in a = {};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, addr, &a.sin_addr);
    sockaddr_in to = {};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
    if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

std::vector<char> readOneMessage(int conn, int ms) {
    const auto end = std::chrono::steady_clock::now() + scaled(std::chrono::milliseconds(ms));
    std::vector<char> got(16);
    size_t have = 0;
    bool sized = false;
    while (have < got.size()) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                              end - std::chrono::steady_clock::now())
                              .count();
        struct pollfd p = {conn, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, static_cast<int>(left)) != 1)
            return {};
        const ssize_t n = read(conn, got.data() + have, got.size() - have);
        if (n <= 0)
            return {};
        have += static_cast<size_t>(n);
        if (!sized && have == 16) {
            sized = true;
            uint32_t len;
            memcpy(&len, got.data() + 8, 4);
            if (ntohl(len) > (1u << 24))
                return {};
            got.resize(16 + ntohl(len));
        }
    }
    return got;
}

std::thread answerOnce(int listener, std::function<std::vector<char>(const char* header)> reply) {
    return std::thread([listener, reply] {
        // A connection that sends nothing (one an earlier step left on its
        // way to this port) must not keep the request from being answered:
        // every connection is read side by side until one message is whole.
        struct Conn {
            int fd;
            std::vector<char> got;
        };
        std::vector<Conn> conns;
        for (Deadline d(std::chrono::milliseconds(5000)); !d.passed();) {
            std::vector<pollfd> fds = {{listener, POLLIN, 0}};
            for (const Conn& c : conns)
                fds.push_back({c.fd, POLLIN, 0});
            if (poll(fds.data(), fds.size(), 50) <= 0)
                continue;
            if (fds[0].revents & POLLIN) {
                const int c = accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
                if (c >= 0)
                    conns.push_back({c, {}});
            }
            for (size_t i = 1; i < fds.size(); i++) {
                Conn& c = conns[i - 1];
                if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char buf[4096];
                const ssize_t n = read(c.fd, buf, sizeof buf);
                if (n <= 0) {
                    close(c.fd);
                    c.fd = -1;
                    continue;
                }
                c.got.insert(c.got.end(), buf, buf + n);
                if (c.got.size() < 16)
                    continue;
                uint32_t len;
                memcpy(&len, c.got.data() + 8, 4);
                if (c.got.size() < 16 + static_cast<size_t>(ntohl(len)))
                    continue;
                const std::vector<char> bytes = reply(c.got.data());
                (void)!write(c.fd, bytes.data(), bytes.size());
                for (const Conn& other : conns)
                    if (other.fd >= 0)
                        close(other.fd);
                return;
            }
            conns.erase(
                std::remove_if(conns.begin(), conns.end(), [](const Conn& c) { return c.fd < 0; }),
                conns.end());
        }
        for (const Conn& c : conns)
            close(c.fd);
    });
}

uint64_t raiseOpenFileLimit(uint64_t want) {
    struct rlimit rl;
    if (getrlimit(RLIMIT_NOFILE, &rl) != 0)
        return 0;
    if (rl.rlim_cur < want) {
        rl.rlim_cur = rl.rlim_max < want ? rl.rlim_max : want;
        if (setrlimit(RLIMIT_NOFILE, &rl) != 0)
            return 0;
    }
    return rl.rlim_cur;
}

namespace {

bool writeText(const char* path, const std::string& text) {
    int fd = open(path, O_WRONLY);
    if (fd < 0)
        return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

bool loopbackUp(std::string* why) {
    int s = socket(AF_INET, SOCK_DGRAM, 0);
    struct ifreq ifr;
    memset(&ifr, 0, sizeof ifr);
    strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
    bool ok = s >= 0 && ioctl(s, SIOCGIFFLAGS, &ifr) == 0;
    if (ok) {
        ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP | IFF_RUNNING);
        ok = ioctl(s, SIOCSIFFLAGS, &ifr) == 0;
    }
    if (!ok)
        *why = std::string("cannot bring lo up: ") + strerror(errno);
    if (s >= 0)
        close(s);
    return ok;
}

}  // namespace

bool enterNewNetns(std::string* why) {
    if (geteuid() == 0) {
        if (unshare(CLONE_NEWNET) != 0) {
            *why = std::string("unshare(CLONE_NEWNET): ") + strerror(errno);
            return false;
        }
        return loopbackUp(why);
    }
    uid_t uid = geteuid();
    gid_t gid = getegid();
    if (unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0) {
        *why = std::string("unshare(CLONE_NEWUSER|CLONE_NEWNET): ") + strerror(errno);
        return false;
    }
    writeText("/proc/self/setgroups", "deny");
    if (!writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
        !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
        *why = "cannot write the user namespace's id maps";
        return false;
    }
    return loopbackUp(why);
}

}  // namespace testutil
