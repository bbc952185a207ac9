// Opening the daemon's port: the UDP server channel, with the start-up
// retries that let a restarted daemon wait for the old one to let go of
// the port, and the listening TCP channel beside it.
#include "base/roq/core/sock.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <set>
#include <sstream>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/hostrec.h"
#include "base/roq/conf/roqparams.h"
#include "base/roq/conf/startkeys.h"
#include "base/roq/conf/startvars.h"
#include "base/roq/core/runlock.h"
#include "base/roq/core/startup.h"
#include "base/roq/core/udpdispatch.h"
#include "base/roq/serve/permcheck.h"
#include "base/roq/serve/reply.h"
#include "msg/addr.h"
#include "msg/chan.h"
#include "msg/header.h"
#include "msg/namecache.h"
#include "msg/reqcode.h"
#include "msg/sock.h"
#include "msg/xdrutil.h"
#include "platform/clock.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"

namespace {
const char kName[] = "initSock()";

const char* localName() {
    const char* me = nq_getmyhostname2();
    return me ? me : "";
}

// A whole number from 0 to most of a key, else the default after the key's
// warning.  The bound keeps a start from waiting for days on a typo.
int retryKey(int row, const char* warning, int def, long most) {
    const char* text = roqParams[row].value;
    if (text == nullptr)
        return def;
    long v;
    if (parseWholeInt(text, &v) && v >= 0 && v <= most)
        return static_cast<int>(v);
    nq_logmsg(LOG_WARNING, warning, kName, text, def);
    const std::string file = settingsFilePath();
    nq_logmsg(LOG_WARNING,
              "%s: %s is read from %s (or the environment): set it to a whole number "
              "from 0 to %ld there",
              kName, roqParams[row].name, file.c_str(), most);
    return def;
}

// Receive-buffer bytes asked per configured host, and the most asked for.
// One exchange pass brings a load vector from every host, and at a
// master's take-over every host's static information as well, while the
// first of them are still being worked through; the kernel charges each
// small datagram a little over a kilobyte and doubles what is asked.
constexpr long kRcvBufPerHost = 2048;
constexpr long kRcvBufMax = 64L * 1024 * 1024;
// Bytes asked whatever the cluster's size: what comes while the loop is
// away (writing the registered-hosts file, or not given a processor on a
// busy host for tens of milliseconds) waits here, and the loop then reads
// it into its senders' turns.  The kernel's default, about two hundred
// small datagrams, is a fiftieth of a second of a stream of 10,000 a
// second: another client's request that came behind it was lost.
constexpr long kRcvBufFloor = 4L * 1024 * 1024;

int configuredHosts() {
    int n = 0;
    if (myClusterPtr != nullptr)
        for (const hostNode* list : {myClusterPtr->hostList, myClusterPtr->clientList})
            for (const hostNode* h = list; h != nullptr; h = h->nextPtr)
                n++;
    return n;
}

// Raises the UDP socket's receive buffer to hold one exchange pass of the
// configured hosts, and at least kRcvBufFloor; a buffer already that large
// is left alone.  A kernel that grants less than the pass needs is named
// once per process.
void sizeReceiveBuffer(int fd, int hosts) {
    static bool warned = false;
    const long want = std::min(kRcvBufMax, static_cast<long>(hosts) * kRcvBufPerHost);
    const long asked = std::max(want, kRcvBufFloor);
    int have = 0;
    socklen_t len = sizeof have;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &have, &len) != 0 || have >= 2 * asked)
        return;
    const int ask = static_cast<int>(asked);
    // As root the kernel's ceiling for unprivileged sockets does not apply.
    if (setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &ask, sizeof ask) != 0)
        (void)setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &ask, sizeof ask);
    len = sizeof have;
    if (getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &have, &len) == 0 && have < 2 * want && !warned) {
        warned = true;
        nq_logmsg(LOG_WARNING,
                  "%s: the UDP receive buffer holds %d bytes, less than the %ld that one exchange "
                  "pass of %d hosts needs; datagrams may be lost when many hosts report at once "
                  "(raise net.core.rmem_max)",
                  kName, have, 2 * want, hosts);
    }
}

// The address the reserved socket binds: a virtual host's own, where
// several share one machine and each is known to its peers by its address
// (and takes no reserved port from the others), else the wildcard of the
// daemon's socket's family.
void peerBindAddr(int family, struct sockaddr_storage* out) {
    memset(out, 0, sizeof *out);
    out->ss_family = static_cast<sa_family_t>(family);
    const char* virt = virtualHostName != nullptr ? virtualHostName : getenv("VIRTUAL_HOSTNAME");
    if (virt == nullptr || *virt == '\0')
        return;
    struct addrinfo* list = ns_getAddrinfoByName_(virt);
    for (const struct addrinfo* a = list; a != nullptr; a = a->ai_next) {
        if (a->ai_addr == nullptr)
            continue;
        if (a->ai_addr->sa_family == family) {
            memcpy(out, a->ai_addr, static_cast<size_t>(sockAddrLen_(a->ai_addr)));
            break;
        }
        if (family == AF_INET6 && a->ai_addr->sa_family == AF_INET &&
            sockAddr4To6_(a->ai_addr, reinterpret_cast<struct sockaddr*>(out)) == 0)
            break;
    }
    ns_freeAddrinfo_(list);
}

// A datagram socket of family bound to addr on the highest free port of
// 1023 down to 512; -1 with errno when none can be had.
int bindReservedDgram(int family, struct sockaddr_storage* addr) {
    const int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0)
        return -1;
    if (family == AF_INET6) {
        const int off = 0;
        (void)setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    }
    auto* sa = reinterpret_cast<struct sockaddr*>(addr);
    const socklen_t len = static_cast<socklen_t>(sockAddrLen_(sa));
    int err = EADDRINUSE;
    for (int port = 1023; port >= 512; port--) {
        setSockAddrPort_(sa, htons(static_cast<uint16_t>(port)));
        if (bind(fd, sa, len) == 0)
            return fd;
        err = errno;
        if (err != EADDRINUSE)
            break;
    }
    close(fd);
    errno = err;
    return -1;
}

// The descriptors keepRoqSocketsForExec took for the re-execution.
std::vector<int>& keptForExec() {
    static auto* fds = new std::vector<int>();
    return *fds;
}

// The bound address of a socket this process already holds; false when fd
// is no socket of family AF_INET or AF_INET6 of the type, or is connected.
bool inheritedSocketOf(int fd, int type, struct sockaddr_storage* bound) {
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode))
        return false;
    int v = 0;
    socklen_t len = sizeof v;
    if (getsockopt(fd, SOL_SOCKET, SO_TYPE, &v, &len) != 0 || v != type)
        return false;
    len = sizeof *bound;
    if (getsockname(fd, reinterpret_cast<struct sockaddr*>(bound), &len) != 0 ||
        (bound->ss_family != AF_INET && bound->ss_family != AF_INET6))
        return false;
    struct sockaddr_storage peer;
    len = sizeof peer;
    if (getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &len) == 0 || errno != ENOTCONN)
        return false;
    // A stream socket serves only as the listener.
    len = sizeof v;
    return type != SOCK_STREAM ||
           (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &v, &len) == 0 && v == 1);
}

int portOfAddr(const struct sockaddr_storage& a) {
    const int stored = getSockAddrPort_(reinterpret_cast<const struct sockaddr*>(&a));
    return stored < 0 ? -1 : ntohs(static_cast<uint16_t>(stored));
}

// The wildcard address, as chanServSocketExt_ binds the daemons' port.
bool wildcardAddr(const struct sockaddr_storage& a) {
    if (a.ss_family == AF_INET)
        return reinterpret_cast<const struct sockaddr_in*>(&a)->sin_addr.s_addr == INADDR_ANY;
    const auto* a6 = reinterpret_cast<const struct sockaddr_in6*>(&a);
    return IN6_IS_ADDR_UNSPECIFIED(&a6->sin6_addr);
}

// What the previous image of the daemon kept across its re-execution:
// the descriptors above the standard streams that are sockets of the
// daemon's kinds (a UDP socket, a listener), read once per process and
// taken one by one.
struct Inherited {
    int fd;
    int type;
    struct sockaddr_storage bound;
};
std::vector<Inherited>& inherited() {
    static auto* found = [] {
        auto* list = new std::vector<Inherited>();
        // Only a re-executed image holds any: the daemon's start closes
        // nothing of what it was given otherwise.
        if (getenv("NQX_ROQ_LOCK") == nullptr)
            return list;
        DIR* d = opendir("/proc/self/fd");
        if (d == nullptr)
            return list;
        std::vector<int> fds;
        for (struct dirent* e; (e = readdir(d)) != nullptr;) {
            char* end = nullptr;
            const long fd = strtol(e->d_name, &end, 10);
            if (end != e->d_name && *end == '\0' && fd > 2 && fd != dirfd(d))
                fds.push_back(static_cast<int>(fd));
        }
        closedir(d);
        for (int fd : fds)
            for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
                Inherited i = {fd, type, {}};
                if (inheritedSocketOf(fd, type, &i.bound)) {
                    fcntl(fd, F_SETFD, FD_CLOEXEC);
                    list->push_back(i);
                }
            }
        return list;
    }();
    return *found;
}

// A socket the previous image kept, of the type, bound to the wildcard
// address on the port (on a reserved port when reserved), taken out of
// the list; -1 when there is none.
int takeInherited(int type, int port, bool reserved) {
    std::vector<Inherited>& list = inherited();
    for (size_t k = 0; k < list.size(); k++) {
        const Inherited& i = list[k];
        const int p = portOfAddr(i.bound);
        const bool fits = i.type == type &&
                          (reserved ? p >= 512 && p <= 1023 : p == port && wildcardAddr(i.bound));
        if (!fits)
            continue;
        const int fd = i.fd;
        list.erase(list.begin() + static_cast<long>(k));
        if (logClass & LC_COMM)
            nq_logmsg(LOG_DEBUG, "%s: the %s socket on port %d is the one kept across the restart",
                      kName, type == SOCK_DGRAM ? "UDP" : "TCP", p);
        return fd;
    }
    return -1;
}

// The kept sockets that this start does not serve (the port changed
// across the reconfiguration) are let go.
void closeUntakenInherited() {
    for (const Inherited& i : inherited()) {
        nq_logmsg(LOG_INFO, "%s: the %s socket on port %d, kept across the restart, is closed",
                  kName, i.type == SOCK_DGRAM ? "UDP" : "TCP", portOfAddr(i.bound));
        close(i.fd);
    }
    inherited().clear();
}

// A kept socket of the type on a port other than port (the one the
// previous image served before the port changed), taken out of the list;
// -1 when there is none.
int takeInheritedOther(int type, int port) {
    std::vector<Inherited>& list = inherited();
    for (size_t k = 0; k < list.size(); k++) {
        const Inherited& i = list[k];
        const int p = portOfAddr(i.bound);
        if (i.type != type || p == port || (p >= 512 && p <= 1023) || !wildcardAddr(i.bound))
            continue;
        const int fd = i.fd;
        list.erase(list.begin() + static_cast<long>(k));
        return fd;
    }
    return -1;
}

bool keptOtherPort(int port) {
    bool udp = false, tcp = false;
    for (const Inherited& i : inherited()) {
        const int p = portOfAddr(i.bound);
        if (p == port || (p >= 512 && p <= 1023) || !wildcardAddr(i.bound))
            continue;
        udp = udp || i.type == SOCK_DGRAM;
        tcp = tcp || i.type == SOCK_STREAM;
    }
    return udp && tcp;
}

// The port a re-execution moved to while another process holds it: the
// daemon serves the port it kept meanwhile and binds this one as soon as
// it is free (retryHeldDaemonPort).  0 when none waits.
struct heldPort {
    int port = 0;
    int64_t nextTryMs = 0;
    int pauseMs = 5000;
};
heldPort& waiting() {
    static heldPort h;
    return h;
}

// Both sockets on the port, or neither (what bound is closed again): the
// UDP channel and the listener, or false with nqerrno from the failure.
bool bindBoth(int port, int* udp, int* tcp) {
    *udp = chanServSocketExt_(SOCK_DGRAM, port, 0, 0);
    if (*udp < 0)
        return false;
    *tcp = chanServSocketExt_(SOCK_STREAM, port, SOMAXCONN, 0);
    if (*tcp >= 0)
        return true;
    const int err = nqerrno, sysErr = errno;
    chanClose_(*udp);
    *udp = -1;
    nqerrno = err;
    errno = sysErr;
    return false;
}

// A channel of a kept socket; -1 (the socket closed) when the channel
// table cannot take it.
int channelOfInherited(int fd, int type) {
    // The senders the previous image kept out are this one's to find again.
    if (type == SOCK_DGRAM) {
        int unused = 0;
        (void)setsockopt(fd, SOL_SOCKET, SO_DETACH_FILTER, &unused, sizeof unused);
    }
    struct sockaddr_storage bound;
    socklen_t len = sizeof bound;
    const int flag = getsockname(fd, reinterpret_cast<struct sockaddr*>(&bound), &len) == 0 &&
                             bound.ss_family == AF_INET6
                         ? CH_FLAG_IPV6
                         : 0;
    const int chan = chanFromServSock_(fd, type, flag);
    if (chan < 0)
        close(fd);
    return chan;
}

// Opens roqPeerSock beside roqSock.  Not needed when the daemons' port is
// itself reserved or the cluster waived the proof; a daemon that cannot
// bind one (not root) says so, as its peers will not believe it.
void openPeerSock() {
    const int port = ntohs(roqPort);
    if (roqPeerSock >= 0 || (port >= 1 && port <= 1023) || usePrivPorts == 0)
        return;
    struct sockaddr_storage mine;
    socklen_t len = sizeof mine;
    if (getsockname(chanSock_(roqSock), reinterpret_cast<struct sockaddr*>(&mine), &len) != 0)
        return;
    const int family = mine.ss_family == AF_INET6 ? AF_INET6 : AF_INET;
    struct sockaddr_storage addr;
    peerBindAddr(family, &addr);
    int fd = takeInherited(SOCK_DGRAM, 0, true);
    if (fd < 0)
        fd = bindReservedDgram(family, &addr);
    if (fd < 0 && errno == EADDRNOTAVAIL) {
        // The virtual host's address is not this machine's.
        memset(&addr, 0, sizeof addr);
        addr.ss_family = static_cast<sa_family_t>(family);
        fd = bindReservedDgram(family, &addr);
    }
    if (fd >= 0) {
        setRoqPeerSock(chanFromServSock_(fd, SOCK_DGRAM, family == AF_INET6 ? CH_FLAG_IPV6 : 0));
        if (roqPeerSock < 0)
            close(fd);
    }
    if (roqPeerSock < 0) {
        nq_logmsg(LOG_ERR,
                  "%s: Cannot bind a reserved port (512-1023): %m. The other hosts' daemons will "
                  "not believe this host's updates; run it as root, or set "
                  "NQX_NON_PRIVILEGED_PORTS=Y on every host of the cluster",
                  kName);
        return;
    }
    if (logClass & LC_COMM) {
        char text[80];
        len = sizeof addr;
        getsockname(fd, reinterpret_cast<struct sockaddr*>(&addr), &len);
        const char* t =
            sockaddr_ntop(reinterpret_cast<struct sockaddr*>(&addr), text, sizeof text, 1);
        nq_logmsg(LOG_DEBUG, "%s: updates to other daemons leave from %s", kName,
                  t != nullptr ? t : "<unknown>");
    }
}

void logPortInUse(const char* proto, int port) {
    nq_logmsg(LOG_ERR,
              "%s: chanServSocketExt_(). A socket operation has failed on the configured %s port "
              "<%hu> on host <%s>. Reason: <%m>. Fatal error. Either change the port number in "
              "%s.conf (%s_ROQ_PORT) or terminate the other process that is bound to the port.",
              kName, proto, static_cast<unsigned short>(port), localName(), paramPrefixLower,
              paramPrefix);
    logPortHolders(kName, proto, port);
}

// The inodes of this network namespace's sockets of the protocol ("udp",
// "tcp") bound to the port, from the kernel's tables.
std::set<std::string> socketInodesOnPort(const std::string& proto, int port) {
    std::set<std::string> inodes;
    for (const std::string& table : {proto, proto + "6"}) {
        std::ifstream in("/proc/net/" + table);
        std::string line;
        std::getline(in, line);  // the heading
        while (std::getline(in, line)) {
            std::istringstream words(line);
            std::string slot, local, remote, state, queues, timer, retr, uid, timeout, inode;
            if (!(words >> slot >> local >> remote >> state >> queues >> timer >> retr >> uid >>
                  timeout >> inode))
                continue;
            const size_t colon = local.rfind(':');
            if (colon == std::string::npos || inode == "0")
                continue;
            if (strtol(local.c_str() + colon + 1, nullptr, 16) == port)
                inodes.insert(inode);
        }
    }
    return inodes;
}

// "pid (name)" of every process holding one of the sockets.
std::vector<std::string> socketHolders(const std::set<std::string>& inodes) {
    std::vector<std::string> holders;
    DIR* procs = opendir("/proc");
    if (procs == nullptr)
        return holders;
    for (struct dirent* p; (p = readdir(procs)) != nullptr;) {
        if (strspn(p->d_name, "0123456789") != strlen(p->d_name))
            continue;
        const std::string fdDir = std::string("/proc/") + p->d_name + "/fd";
        DIR* fds = opendir(fdDir.c_str());
        if (fds == nullptr)
            continue;
        bool holds = false;
        for (struct dirent* f; !holds && (f = readdir(fds)) != nullptr;) {
            char target[64];
            const ssize_t n =
                readlink((fdDir + "/" + f->d_name).c_str(), target, sizeof target - 1);
            if (n <= 9)
                continue;
            target[n] = '\0';
            std::string text(target);
            holds = text.compare(0, 8, "socket:[") == 0 &&
                    inodes.count(text.substr(8, text.size() - 9)) > 0;
        }
        closedir(fds);
        if (!holds)
            continue;
        std::string name;
        std::ifstream comm(std::string("/proc/") + p->d_name + "/comm");
        std::getline(comm, name);
        holders.push_back(std::string(p->d_name) + " (" + name + ")");
    }
    closedir(procs);
    return holders;
}
}  // namespace

void logPortHolders(const char* fn, const char* proto, int port) {
    std::string lower = proto;
    for (char& c : lower)
        c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    const std::vector<std::string> holders = socketHolders(socketInodesOnPort(lower, port));
    std::string who;
    for (const std::string& h : holders)
        who += (who.empty() ? "" : ", ") + h;
    const std::string file = settingsFilePath();
    nq_logmsg(LOG_WARNING,
              "%s: the %s port %d (%s_ROQ_PORT in %s) is held on this host by %s: stop it, or "
              "set %s_ROQ_PORT to a free port in %s on every host of the cluster.",
              fn, proto, port, paramPrefix, file.c_str(),
              who.empty() ? "no process this one can see (another user's or namespace's)"
                          : ("process " + who).c_str(),
              paramPrefix, file.c_str());
}

void startupRetries(int* attempts, int* pauseSec) {
    *attempts = retryKey(RQP_NQX_ROQ_STARTUP_RETRY_TIMES,
                         "%s: The value of NQX_ROQ_STARTUP_RETRY_TIMES <%s> is not valid. "
                         "Defaulting to <%d>.",
                         2, 1000) +
                1;
    *pauseSec = retryKey(RQP_NQX_ROQ_STARTUP_RETRY_INTERVAL,
                         "%s: The value of NQX_ROQ_STARTUP_RETRY_INTERVAL <%s> is not valid. "
                         "Defaulting to %d seconds.",
                         5, 3600);
}

int checkPort(const char* text, const char* caller) {
    long port = 0;
    if (text == nullptr || !parseWholeInt(text, &port) || port < 1 || port > 65535) {
        nq_logmsg(LOG_ERR,
                  "%s: Invalid port number <%s> specified for %s_ROQ_PORT. Fatal error. Change "
                  "the %s_ROQ_PORT setting in the %s.conf file. The port must be between 1 and "
                  "65535",
                  caller, text ? text : "", paramPrefix, paramPrefix, paramPrefixLower);
        // Which file that is, and the other place the setting comes from: a
        // line beside the error, which stays the last error (the one a
        // service's stopped status carries).
        const std::string file = settingsFilePath();
        nq_logmsg(LOG_WARNING,
                  "%s: the %s.conf file read is %s (a %s_ROQ_PORT of the environment wins over "
                  "it)",
                  caller, paramPrefixLower, file.c_str(), paramPrefix);
        return 0;
    }
    return static_cast<int>(port);
}

int daemonPortFor(int level) {
    if (const char* text = roqParams[RQP_ZEB_ROQ_PORT].value)
        return checkPort(text, "initSock");
    if (level != 0)
        return 36000;
    struct servent* se = getservbyname("roq", "udp");
    if (se == nullptr) {
        // Said in the operator's terms: the setting to write and where.
        const std::string file = settingsFilePath();
        nq_logmsg(LOG_ERR,
                  "%s: no port: %s_ROQ_PORT is not set in %s (a misspelt key there is not "
                  "read), and the services file has no roq/udp entry. Set %s_ROQ_PORT=<port> in "
                  "%s.",
                  kName, paramPrefix, file.c_str(), paramPrefix, file.c_str());
        return 0;
    }
    return ntohs(static_cast<uint16_t>(se->s_port));
}

namespace {

// The rest of a start on its sockets (UDP channel udp, listener tcp, port
// in host order), as initSock does it; 0, or -1 after logging.
int takeDaemonSockets(int udp, int tcp, int port) {
    setRoqSock(udp);
    sizeReceiveBuffer(chanSock_(roqSock), configuredHosts());
    setRoqPort(htons(static_cast<uint16_t>(port)));
    setRoqTcpSock(tcp);
    if (io_nonblock_(chanSock_(roqTcpSock)) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%d) failed, %m.", kName, "io_nonblock_", roqTcpSock);
        return -1;
    }
    setTcpPort(htons(static_cast<uint16_t>(port)));
    return 0;
}

}  // namespace

int servePortKeptMeanwhile(int port, int pauseSec) {
    int udp = -1, tcp = -1;
    if (bindBoth(port, &udp, &tcp)) {
        // Free after all: the kept sockets of the old port go.
        if (takeDaemonSockets(udp, tcp, port) != 0)
            return -1;
        setClusterPort(roqPort);
        checkLocalReservedPorts();
        openPeerSock();
        closeUntakenInherited();
        return 0;
    }
    const int bindErr = errno;
    const int keptUdp = takeInheritedOther(SOCK_DGRAM, port);
    const int keptTcp = takeInheritedOther(SOCK_STREAM, port);
    struct sockaddr_storage bound;
    socklen_t len = sizeof bound;
    const int oldPort = getsockname(keptUdp, reinterpret_cast<struct sockaddr*>(&bound), &len) == 0
                            ? portOfAddr(bound)
                            : 0;
    const int u = keptUdp >= 0 ? channelOfInherited(keptUdp, SOCK_DGRAM) : -1;
    const int t = keptTcp >= 0 ? channelOfInherited(keptTcp, SOCK_STREAM) : -1;
    if (u < 0 || t < 0) {
        logPortInUse("UDP", port);
        return -1;
    }
    if (takeDaemonSockets(u, t, oldPort) != 0)
        return -1;
    // The other daemons are asked on the cluster's port, the new one.
    setClusterPort(htons(static_cast<uint16_t>(port)));
    heldPort& w = waiting();
    w.port = port;
    w.pauseMs = std::max(pauseSec, 1) * 1000;
    w.nextTryMs = pfMonoMs() + w.pauseMs;
    nq_logmsg(LOG_WARNING,
              "%s: the new port %d cannot be bound now (%s); the daemon keeps serving port %d, "
              "kept across the restart, and binds port %d as soon as it is free, trying every %d s",
              kName, port, strerror(bindErr), oldPort, port, w.pauseMs / 1000);
    logPortHolders(kName, "UDP", port);
    logPortHolders(kName, "TCP", port);
    checkLocalReservedPorts();
    openPeerSock();
    closeUntakenInherited();
    return 0;
}

void retryHeldDaemonPort() {
    heldPort& w = waiting();
    if (w.port == 0 || pfMonoMs() < w.nextTryMs)
        return;
    w.nextTryMs = pfMonoMs() + w.pauseMs;
    int udp = -1, tcp = -1;
    if (!bindBoth(w.port, &udp, &tcp)) {
        nq_logmsg(LOG_WARNING, "%s: port %d is still held (%s); port %d still serves", kName,
                  w.port, strerror(errno), ntohs(roqPort));
        logPortHolders(kName, "UDP", w.port);
        logPortHolders(kName, "TCP", w.port);
        return;
    }
    const int oldPort = ntohs(roqPort);
    const int oldUdp = roqSock, oldTcp = roqTcpSock;
    if (takeDaemonSockets(udp, tcp, w.port) != 0) {
        // Back to the old port: it still serves.
        chanClose_(udp);
        chanClose_(tcp);
        setRoqSock(oldUdp);
        setRoqTcpSock(oldTcp);
        setRoqPort(htons(static_cast<uint16_t>(oldPort)));
        setTcpPort(htons(static_cast<uint16_t>(oldPort)));
        return;
    }
    chanClose_(oldUdp);
    chanClose_(oldTcp);
    nq_logmsg(LOG_NOTICE, "%s: the daemon now serves port %d; port %d is let go", kName, w.port,
              oldPort);
    w = heldPort{};
}

int initSock(int checkFlag) {
    // 1. The port: a check resolves it as the start does (roqmain), never
    // with a default of its own.
    const int port = daemonPortFor(debugLevel);
    const bool portOk = port != 0;
    // A daemon already serving the port on this host is named at once:
    // its lock says which process it is, where a bind would only fail.
    long holder = 0;
    std::string lockFile;
    if (portOk && !checkFlag && runLockOnPort(localName(), port, &holder, &lockFile)) {
        const std::string file = settingsFilePath();
        nq_logmsg(LOG_ERR,
                  "%s: another daemon already serves port %d on host %s (process %ld; lock file "
                  "%s): stop that daemon (kill %ld, or systemctl stop roq for the service) or "
                  "give this one another port (%s_ROQ_PORT in %s).",
                  kName, port, localName(), holder, lockFile.c_str(), holder, paramPrefix,
                  file.c_str());
        return -1;
    }

    // 2. A virtual host binds the port registered for its name; this
    // system registers no per-host ports, so the cluster's port stays.
    setClusterPort(static_cast<uint16_t>(port));
    if (virtualHostName != nullptr && portOk)
        nq_logmsg(LOG_DEBUG, "%s VIRTUAL <%s> will bind to port <%d>", kName, virtualHostName,
                  port);
    if (!portOk)
        return -1;

    // 3. The UDP socket: the one the previous image kept, else a new one.
    int attempts, pause;
    startupRetries(&attempts, &pause);
    int rc = -1;
    if (!checkFlag) {
        const int kept = takeInherited(SOCK_DGRAM, port, false);
        if (kept >= 0 && (rc = channelOfInherited(kept, SOCK_DGRAM)) >= 0)
            attempts = 0;
        // A re-execution onto another port: a held new port never ends
        // the daemon, which serves the port it kept meanwhile.
        else if (keptOtherPort(port))
            return servePortKeptMeanwhile(port, pause);
    }
    for (int i = 0; i < attempts; i++) {
        rc = chanServSocketExt_(SOCK_DGRAM, port, 0, 0);
        if (rc >= 0 || rc == CHAN_NO_RETRY)
            break;
        if (i + 1 < attempts && pause > 0)
            sleep(static_cast<unsigned>(pause));
    }
    if (rc < 0) {
        if (nqerrno == NQE_SOCK_SYS)
            logPortInUse("UDP", port);
        else
            nq_logmsg(LOG_ERR,
                      "%s: unable to UDP socket using port %d; another ROQ may be running. %M.",
                      kName, port);
        return -1;
    }
    setRoqSock(rc);
    sizeReceiveBuffer(chanSock_(roqSock), configuredHosts());
    checkLocalReservedPorts();

    // 4. Network order from here on.
    setRoqPort(htons(static_cast<uint16_t>(port)));
    setClusterPort(roqPort);

    // 5. The listener, likewise.
    rc = -1;
    int tries = 2;
    if (!checkFlag) {
        const int kept = takeInherited(SOCK_STREAM, port, false);
        if (kept >= 0 && (rc = channelOfInherited(kept, SOCK_STREAM)) >= 0)
            tries = 0;
    }
    for (int i = 0; i < tries; i++) {
        rc = chanServSocketExt_(SOCK_STREAM, port, SOMAXCONN, 0);
        if (rc >= 0 || rc == CHAN_NO_RETRY)
            break;
        if (i == 0)
            sleep(5);
    }
    if (rc < 0) {
        if (nqerrno == NQE_SOCK_SYS)
            logPortInUse("TCP", port);
        else
            nq_logmsg(LOG_ERR, "%s: %s() failed. %M.", kName, "chanServSocketExt_");
        return -1;
    }
    setRoqTcpSock(rc);
    // The loop takes every waiting connection in one pass and must find the
    // listener empty without blocking.
    if (io_nonblock_(chanSock_(roqTcpSock)) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%d) failed, %m.", kName, "io_nonblock_", roqTcpSock);
        return -1;
    }

    // 6. The port the listener got.
    struct sockaddr_storage bound;
    socklen_t len = sizeof bound;
    if (getsockname(chanSock_(roqTcpSock), reinterpret_cast<struct sockaddr*>(&bound), &len) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%d) failed, %m.", kName, "getsockname", roqTcpSock);
        return -1;
    }
    setTcpPort(bound.ss_family == AF_INET6
                   ? reinterpret_cast<struct sockaddr_in6*>(&bound)->sin6_port
                   : reinterpret_cast<struct sockaddr_in*>(&bound)->sin_port);

    // 7. The reserved port that other daemons believe.
    if (!checkFlag) {
        openPeerSock();
        closeUntakenInherited();
    }
    return 0;
}

bool reservedPortBindable(int port, std::string* why) {
    if ((port >= 1 && port <= 1023) || usePrivPorts == 0)
        return true;
    struct sockaddr_storage addr;
    memset(&addr, 0, sizeof addr);
    addr.ss_family = AF_INET;
    const int fd = bindReservedDgram(AF_INET, &addr);
    if (fd >= 0) {
        close(fd);
        return true;
    }
    *why = strerror(errno);
    return false;
}

void servePeerSock() {
    static const char fname[] = "servePeerSock";
    if (roqPeerSock < 0)
        return;
    static std::vector<char> buf(16384);
    struct sockaddr_storage from = {};
    auto* fromAddr = reinterpret_cast<struct sockaddr*>(&from);
    errno = 0;
    // -1: what is there now, never a wait (a datagram the kernel dropped
    // after the readiness report must not stop the loop).
    const int n =
        chanRcvDgramExt_(roqPeerSock, buf.data(), static_cast<int>(buf.size()), fromAddr, -1);
    if (n < 0)
        return;
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(n), XDR_DECODE);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    // Only what answers this daemon's own sends comes here: another
    // cluster's master naming itself.  Anything else, replies to the
    // updates above all, is dropped unanswered: replies share their codes
    // with requests, and answering them would start a loop.
    if (xdr_ZEBHeader(&x, &hdr) && hdr.opCode == ROQ_CLUSTER_ANN) {
        if (roqReqHandler h = udpHandler(hdr.opCode))
            h(&x, fromAddr, &hdr, -1);
    } else if (logClass & LC_COMM) {
        char text[80];
        nq_logmsg(LOG_DEBUG, "%s: dropped a datagram of code %d from %s", fname, hdr.opCode,
                  addrText(fromAddr, text, sizeof text));
    }
    xdr_destroy(&x);
}

void keepRoqSocketsForExec() {
    for (int chan : {roqSock, roqTcpSock, roqPeerSock}) {
        if (chan < 0)
            continue;
        // The channel's close leaves the socket as it is: a shutdown
        // would reach the new image's too (a kept UDP socket then fails
        // every send, a listener takes no more connections).
        getChanTable_()[chan].flag |= CH_FLAG_BAD_HANDLE;
        keptForExec().push_back(chanSock_(chan));
    }
}

void roqSocketsKeptOnExec() {
    for (int fd : keptForExec())
        fcntl(fd, F_SETFD, 0);
}

void closeRoqSockets() {
    if (roqPeerSock >= 0)
        chanClose_(roqPeerSock);
    setRoqPeerSock(-1);
    if (roqTcpSock >= 0)
        chanClose_(roqTcpSock);
    if (roqSock >= 0)
        chanClose_(roqSock);
    setRoqTcpSock(-1);
    setRoqSock(-1);
}
