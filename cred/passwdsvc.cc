// The password service over a Unix-domain socket, and its client side.
#include "cred/passwdsvc.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <strings.h>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "cred/aesconf.h"
#include "cred/pamworker.h"
#include "cred/passwdtab.h"
#include "msg/clusquery.h"
#include "msg/initenv.h"
#include "msg/namecache.h"
#include "nt/idmap.h"
#include "nt/localacct.h"
#include "platform/clock.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"

namespace {

// passwdSrvc for a client of the account peer (0: root).
int storeFor(int peer, const char* user, const char* newText, const char* oldText,
             char reason[1024]);

// A set's answer, once the worker has checked the logon and stored: the
// service thread sends it to the connection that asked, if still there.
struct setAnswer {
    long conn;
    int status;
    std::string reason;
};
// The answers the worker hands back, and the pipe that wakes the service
// thread for them.  The worker's callbacks hold it, so it outlives a
// service that stopped before they ran.
struct answerBox {
    std::mutex lock;
    std::vector<setAnswer> answers;
    int rd = -1, wr = -1;
    ~answerBox() {
        if (rd >= 0)
            close(rd);
        if (wr >= 0)
            close(wr);
    }
};
// The status of a set whose answer comes later.
constexpr int kPending = -1;
// Queues the logon check and store of a set for the connection; kPending,
// or a status with reason to answer at once.
int queueSet(const std::shared_ptr<answerBox>& box, long conn, int peer, const char* user,
             const char* newText, const char* oldText, std::string* reason);

const int kMsgMax = 1024;
const int kReply = 4;
enum { ST_OLD_DIFFERS = 5, ST_FAILED = 6, ST_UNKNOWN = 7, ST_DONE = 8, ST_TOO_LONG = 12 };
const int ST_NO_RECORD = 31;
const char kRunDir[] = "/run/roq";

std::atomic<int> gListenFd{-1};
std::atomic<bool> gStop{false};

// The daemon's cluster, which names its socket, and the socket file this
// process bound (removed at its stop only while it is still that file).
struct SocketFile {
    std::mutex lock;
    std::string cluster;
    std::string path;
    dev_t dev = 0;
    ino_t ino = 0;
};

SocketFile& socketFile() {
    static SocketFile f;
    return f;
}

std::string runDir() {
    const char* dir = nqParamValue(NQP_NQX_RUNDIR);
    return dir != nullptr && *dir != '\0' ? dir : kRunDir;
}

std::string blanksToBars(std::string s) {
    for (char& c : s)
        if (c == ' ')
            c = '_';
    return s;
}

void setReason(char* reason, const std::string& text) {
    if (reason == nullptr)
        return;
    const size_t have = strlen(reason);
    snprintf(reason + have, kMsgMax - have, "%s", text.c_str());
}

const char* logonText(int rc) {
    switch (rc) {
        case NT_LOGON_BAD_ARGS:
            return "The user name cannot be mapped to an account.";
        case NT_ACCOUNT_DISABLED:
            return "The account is disabled.";
        case NT_ACCOUNT_EXPIRED:
            return "The account has expired.";
        default:
            return "The user name or password is incorrect.";
    }
}

// The service account's words for a password file it cannot use.
std::string cannotAccess() {
    char me[512];
    if (getNQXUser_(me, sizeof me) == 0)
        return std::string("The ZEB service account, ") + me +
               ", cannot access the password file, passwd.user.";
    return "The ZEB service account cannot access the password file, passwd.user.";
}

bool sameName(const char* field, const char* user) {
    return strncasecmp(field, user, 64) == 0 && strnlen(field, 64) == strlen(user);
}

// The text field for a record written by the service: NUL-padded, a line
// feed in the record's last byte unless the text needs it.
void putText(char* field, const char* text) {
    memset(field, 0, 64);
    const size_t n = strnlen(text, 64);
    memcpy(field, text, n);
    if (n < 64)
        field[63] = '\n';
}

int peerUid(int fd) {
    struct ucred cred;
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return -1;
    return static_cast<int>(cred.uid);
}

// The answer to one message: status and payload; kPending for a set
// handed to the worker (queueSet non-null), whose answer comes later.
using setQueueFn = std::function<int(const char* user, const char* newText, const char* oldText,
                                     std::string* reason)>;
int serveMessage(const char* msg, int peer, std::string* payload, const setQueueFn& queueSet) {
    static const char fname[] = "passwdThrd";
    std::vector<std::string> words;
    const char* p = msg;
    while (*p != '\0') {
        while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r')
            p++;
        const char* start = p;
        while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '\n' && *p != '\r')
            p++;
        if (p > start)
            words.emplace_back(start, static_cast<size_t>(p - start));
    }
    if (words.empty())
        return ST_UNKNOWN;
    char* end = nullptr;
    const long code = strtol(words[0].c_str(), &end, 10);
    if (end == words[0].c_str())
        return ST_UNKNOWN;
    const size_t need = code == 3 ? 3 : code == 30 ? 2 : 0;
    if (need == 0 || words.size() < need)
        return ST_UNKNOWN;
    if (words[1].size() > 63)
        return ST_TOO_LONG;
    for (size_t i = 2; i < words.size() && i < 4; i++)
        if (words[i].size() > 64)
            return ST_TOO_LONG;
    const char* user = words[1].c_str();
    // Only root, or the account itself, may set or read an account's text;
    // and never through a name whose record is another account's.
    int uid = -1;
    if (peer != 0 && (getOSUid_(user, &uid) != 0 || uid != peer || !recordNameIsOwn_(user))) {
        nq_logmsg(LOG_WARNING, "%s: uid %d may not use the password of user %s", fname, peer, user);
        *payload = "Permission denied.";
        return ST_FAILED;
    }
    if (code == 3 && queueSet) {
        return queueSet(user, words[2].c_str(), words.size() > 3 ? words[3].c_str() : "", payload);
    }
    if (code == 3) {
        char reason[kMsgMax] = "";
        const int st = storeFor(peer, user, words[2].c_str(),
                                words.size() > 3 ? words[3].c_str() : "", reason);
        *payload = reason;
        return st;
    }
    char* text = getNQXUserPass_(user);
    if (text == nullptr) {
        *payload = cannotAccess();
        return ST_FAILED;
    }
    const int st = text[0] == '\0' ? ST_NO_RECORD : ST_DONE;
    if (st == ST_DONE)
        *payload = text;
    memset(text, 0, 65);
    free(text);
    return st;
}

// One client's connection: messages end at their NUL; each must come
// whole by its deadline.
struct Conn {
    int fd;
    int peer;
    std::string pending;
    int64_t deadline;
    long id;               // names it to the worker's answers
    bool waiting = false;  // a set's answer is still to come
};
// Connections served side by side.
constexpr size_t kConnMax = 64;
// What one local account may hold of them: more of its connections are
// closed as they come, so that one user cannot keep the others waiting.
// Root, whom the service serves before others elsewhere too, holds no
// share.
constexpr size_t kPeerShare = kConnMax / 8;
// The time a client has for each whole request, counted from its accept
// or from the answer to its previous request.
constexpr int kRequestMs = 30000;

// Sends one answer.  false when the client does not take it.
bool sendAnswer(Conn& c, int st, const std::string& payload) {
    std::string reply = std::to_string(kReply) + " " + std::to_string(st) + " " + payload;
    if (reply.size() >= static_cast<size_t>(kMsgMax))
        reply.resize(kMsgMax - 1);
    reply.push_back('\0');
    // A reply is far below the socket's buffer: a client that leaves it
    // full does not read and is done.
    if (send(c.fd, reply.data(), reply.size(), MSG_NOSIGNAL | MSG_DONTWAIT) !=
        static_cast<ssize_t>(reply.size()))
        return false;
    c.deadline = pfMonoMs() + kRequestMs;
    return true;
}

// Answers each whole message the connection has sent, in order; a set
// handed to the worker holds the rest until its answer has gone.  false
// when the connection is done.
bool serveBuffered(Conn& c, const std::shared_ptr<answerBox>& box) {
    static const char fname[] = "passwdThrd";
    size_t nul;
    while (!c.waiting && (nul = c.pending.find('\0')) != std::string::npos) {
        const std::string msg = c.pending.substr(0, nul);
        c.pending.erase(0, nul + 1);
        std::string payload;
        const long id = c.id;
        const int peer = c.peer;
        const int st =
            serveMessage(msg.c_str(), c.peer, &payload,
                         [&box, id, peer](const char* user, const char* newText,
                                          const char* oldText, std::string* reason) {
                             return queueSet(box, id, peer, user, newText, oldText, reason);
                         });
        if (st == kPending) {
            c.waiting = true;
            break;
        }
        if (!sendAnswer(c, st, payload))
            return false;
    }
    if (c.pending.size() >= static_cast<size_t>(kMsgMax)) {
        nq_logmsg(LOG_ERR, "%s: ReadFile failed: ERROR_MORE_DATA", fname);
        return false;
    }
    return true;
}

// Reads what the connection has and answers each whole message.  false
// when the connection is done (closed, failed, over-long or not reading).
bool serveReadable(Conn& c, const std::shared_ptr<answerBox>& box) {
    char buf[kMsgMax];
    const ssize_t got = recv(c.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (got < 0)
        return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
    if (got == 0)
        return false;
    c.pending.append(buf, static_cast<size_t>(got));
    return serveBuffered(c, box);
}

void closeConn(const Conn& c) {
    close(c.fd);
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_NOTICE, "%s: Pipe disconnected", "passwdThrd");
}

size_t heldBy(const std::vector<Conn>& conns, int peer) {
    return static_cast<size_t>(std::count_if(conns.begin(), conns.end(),
                                             [peer](const Conn& c) { return c.peer == peer; }));
}

// With every place taken, the connection that makes room for one of
// peer's: one of the account that holds the most, when that is at least
// two more than peer holds (root, holding no share, counts as holding
// none and is never the one to give way).  Its oldest connection between
// requests goes first, then one with a request under way, then one whose
// set the worker has.  -1: peer's connection is the one to close.
long makeRoomFor(const std::vector<Conn>& conns, int peer) {
    int most = -1;
    size_t mostHeld = 0;
    for (const Conn& c : conns) {
        if (c.peer == 0 || c.peer == most)
            continue;
        const size_t held = heldBy(conns, c.peer);
        if (held > mostHeld) {
            most = c.peer;
            mostHeld = held;
        }
    }
    const size_t own = peer == 0 ? 0 : heldBy(conns, peer);
    if (most < 0 || mostHeld < own + 2)
        return -1;
    long pick = -1;
    int rank = 3;
    for (size_t i = 0; i < conns.size(); i++) {
        const Conn& c = conns[i];
        if (c.peer != most)
            continue;
        const int r = c.waiting ? 2 : c.pending.empty() ? 0 : 1;
        if (r < rank) {
            rank = r;
            pick = static_cast<long>(i);
        }
    }
    return pick;
}

// Serves the listening socket and its connections until the stop.
void serveAll(int fd) {
    static const char fname[] = "passwdThrd";
    std::vector<Conn> conns;
    std::vector<struct pollfd> fds;
    auto box = std::make_shared<answerBox>();
    int wake[2];
    if (pipe2(wake, O_CLOEXEC | O_NONBLOCK) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "pipe");
        return;
    }
    box->rd = wake[0];
    box->wr = wake[1];
    long nextId = 0;
    while (!gStop) {
        const int64_t now = pfMonoMs();
        int64_t wait = -1;
        for (const Conn& c : conns)
            if (!c.waiting && (wait < 0 || c.deadline - now < wait))
                wait = c.deadline - now > 0 ? c.deadline - now : 0;
        fds.clear();
        fds.push_back({fd, POLLIN, 0});
        for (const Conn& c : conns)
            fds.push_back({c.fd, POLLIN, 0});
        fds.push_back({box->rd, POLLIN, 0});
        const int rc =
            poll(fds.data(), fds.size(), wait > INT32_MAX ? INT32_MAX : static_cast<int>(wait));
        if (rc < 0 && errno != EINTR) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "poll");
            break;
        }
        if (gStop)
            break;
        if (rc > 0 && (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)))
            break;  // the listening socket was shut down
        // The worker's answers, to the connections still there.
        if (fds.back().revents & POLLIN) {
            char drain[64];
            while (read(box->rd, drain, sizeof drain) > 0) {
            }
            std::vector<setAnswer> answers;
            {
                std::lock_guard<std::mutex> guard(box->lock);
                answers.swap(box->answers);
            }
            for (const setAnswer& a : answers)
                for (size_t i = 0; i < conns.size(); i++) {
                    if (conns[i].id != a.conn)
                        continue;
                    conns[i].waiting = false;
                    if (!sendAnswer(conns[i], a.status, a.reason) ||
                        !serveBuffered(conns[i], box)) {
                        closeConn(conns[i]);
                        conns.erase(conns.begin() + static_cast<long>(i));
                    }
                    break;
                }
        }
        for (size_t i = conns.size(); i-- > 0;) {
            const short ev = fds[i + 1].revents;
            bool keep = true;
            if (ev & (POLLIN | POLLHUP | POLLERR))
                keep = serveReadable(conns[i], box);
            else if (!conns[i].waiting && pfMonoMs() >= conns[i].deadline)
                keep = false;
            if (!keep) {
                closeConn(conns[i]);
                conns.erase(conns.begin() + static_cast<long>(i));
            }
        }
        if (rc > 0 && (fds[0].revents & POLLIN)) {
            const int client = accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
            if (client < 0) {
                if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN)
                    continue;
                if (gStop)
                    break;
                nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "ConnectNamedPipe");
                if (errno == EBADF || errno == EINVAL)
                    break;
                continue;
            }
            const int peer = peerUid(client);
            if (peer != 0 && heldBy(conns, peer) >= kPeerShare) {
                close(client);
                if (logClass & LC_TRACE)
                    nq_logmsg(LOG_DEBUG, "%s: Pipe of uid %d closed: it holds %d connections",
                              fname, peer, static_cast<int>(kPeerShare));
                continue;
            }
            // A full table still takes an account that holds less than
            // the one holding the most: eight accounts at their share
            // would otherwise keep every other one out.
            if (conns.size() >= kConnMax) {
                const long room = makeRoomFor(conns, peer);
                if (room < 0) {
                    close(client);
                    if (logClass & LC_TRACE)
                        nq_logmsg(LOG_DEBUG, "%s: Pipe of uid %d closed: all %d are in use", fname,
                                  peer, static_cast<int>(kConnMax));
                    continue;
                }
                if (logClass & LC_TRACE)
                    nq_logmsg(LOG_DEBUG, "%s: Pipe of uid %d closed to make room for uid %d", fname,
                              conns[static_cast<size_t>(room)].peer, peer);
                closeConn(conns[static_cast<size_t>(room)]);
                conns.erase(conns.begin() + room);
            }
            if (logClass & LC_TRACE)
                nq_logmsg(LOG_NOTICE, "%s: Pipe connected", fname);
            conns.push_back({client, peer, std::string(), pfMonoMs() + kRequestMs, nextId++});
        }
    }
    for (const Conn& c : conns)
        closeConn(c);
}

// The run directory: made when missing; refused when others could replace
// the socket in it.
bool runDirReady(const std::string& dir) {
    static const char fname[] = "passwdThrd";
    if (mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed, %m.", fname, "mkdir", dir.c_str());
        return false;
    }
    struct stat st;
    if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        (st.st_uid != 0 && st.st_uid != geteuid()) || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
        nq_logmsg(LOG_ERR,
                  "%s: the run directory %s must be a directory of root that others cannot write",
                  fname, dir.c_str());
        return false;
    }
    return true;
}

}  // namespace

std::string passwdPipePath() {
    const char* id = nqParamValue(NQP_ZEB_CLUSTER_ID);
    if (id == nullptr || *id == '\0')
        id = nqParamValue(NQP_NQX_CLUSTER_ID);
    std::string cluster;
    if (id != nullptr && *id != '\0') {
        cluster = id;
    } else {
        SocketFile& f = socketFile();
        std::lock_guard<std::mutex> guard(f.lock);
        cluster = f.cluster;
    }
    const std::string name = !cluster.empty()
                                 ? blanksToBars(std::string("roq-") + cluster + ".passwdnpp")
                                 : std::string("roq.passwdnpp");
    return runDir() + "/" + name;
}

void setPasswdServiceCluster(const char* cluster) {
    SocketFile& f = socketFile();
    std::lock_guard<std::mutex> guard(f.lock);
    f.cluster = cluster != nullptr ? cluster : "";
}

void removePasswdSocket() {
    SocketFile& f = socketFile();
    std::lock_guard<std::mutex> guard(f.lock);
    if (f.path.empty())
        return;
    // Another daemon's socket of the same name is left alone.
    struct stat st;
    if (lstat(f.path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == f.dev &&
        st.st_ino == f.ino)
        unlink(f.path.c_str());
    f.path.clear();
}

void stopPasswdThrd_() {
    gStop = true;
    const int fd = gListenFd.load();
    if (fd >= 0)
        shutdown(fd, SHUT_RDWR);
}

void* passwdThrd(void* arg) {
    static const char fname[] = "passwdThrd";
    (void)arg;
    gStop = false;
    const std::string dir = runDir();
    const std::string path = passwdPipePath();
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path) {
        nq_logmsg(LOG_ERR, "%s: the socket path %s is too long", fname, path.c_str());
        return nullptr;
    }
    if (!runDirReady(dir))
        return nullptr;
    memcpy(addr.sun_path, path.c_str(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "socket");
        return nullptr;
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
        // Only a socket nobody answers on is left over from an earlier
        // daemon; a live one belongs to another daemon, which alone may
        // remove it.
        const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live = probe >= 0 && connect(probe, reinterpret_cast<struct sockaddr*>(&addr),
                                                sizeof addr) == 0;
        if (probe >= 0)
            close(probe);
        if (live) {
            nq_logmsg(LOG_ERR,
                      "%s: the socket %s is served by another daemon; the password service is "
                      "not started",
                      fname, path.c_str());
            close(fd);
            return nullptr;
        }
        unlink(path.c_str());
    }
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0 ||
        chmod(path.c_str(), 0666) != 0 || listen(fd, 16) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", fname, "CreateNamedPipe");
        close(fd);
        return nullptr;
    }
    {
        SocketFile& f = socketFile();
        std::lock_guard<std::mutex> guard(f.lock);
        if (lstat(path.c_str(), &st) == 0) {
            f.path = path;
            f.dev = st.st_dev;
            f.ino = st.st_ino;
        }
    }
    gListenFd = fd;
    serveAll(fd);
    gListenFd = -1;
    close(fd);
    removePasswdSocket();
    return nullptr;
}

int passwdSrvc(const char* user, const char* newText, const char* oldText, char reason[1024]) {
    return storeFor(0, user, newText, oldText, reason);
}

namespace {

// The logon check of a set, on the password worker, for passwdSrvc's
// callers: the logon number, or -1 when the worker is busy.
int logonOnWorker(int peer, const char* user, const char* plain) {
    auto result = std::make_shared<std::promise<int>>();
    std::future<int> answer = result->get_future();
    if (!pamWorkerQueue(
            "uid " + std::to_string(peer), peer == 0,
            [peer, user, plain](unsigned* delayMs) {
                unsigned delayUs = 0;
                const int rc = peer == 0 ? isPasswdValid(user, plain)
                                         : isPasswdValidTimed(user, plain, &delayUs);
                *delayMs = (delayUs + 999) / 1000;
                return rc;
            },
            [result](int rc) { result->set_value(rc); }))
        return -1;
    // The worker is done with user and plain once the check has run.
    return answer.get();
}

// The status of a set after its logon check (rc as logonOnWorker's): 0
// when the text may be stored.
int logonStatus(int rc, const char* user, char reason[1024]) {
    static const char fname[] = "passwdSrvc";
    if (rc < 0) {
        setReason(reason, "busy");
        return ST_FAILED;
    }
    if (rc != 0 && rc != NT_PASSWORD_MUST_CHANGE) {
        setReason(reason, logonText(rc));
        nq_logmsg(LOG_ERR, "%s: Failed to logon user %s. %s", fname, user, logonText(rc));
        return ST_FAILED;
    }
    return 0;
}

// Stores the checked text as the user's.  A status.
int storeChecked(const char* user, const char* newText, const char* oldText, char reason[1024]) {
    static const char fname[] = "passwdSrvc";
    const std::string path = passwdFilePath();
    passwdFileLock lock;
    FILE* f = path.empty() ? nullptr : fopen(path.c_str(), "rb");
    if (f == nullptr) {
        setReason(reason, cannotAccess());
        nq_logmsg(LOG_ERR, "%s: getNQXUserPass_ failed, %m", fname);
        return ST_FAILED;
    }
    std::vector<passwdEntry> records;
    passwdEntry rec;
    while (fread(&rec, sizeof rec, 1, f) == 1)
        records.push_back(rec);
    const bool readError = ferror(f) != 0;
    fclose(f);
    if (readError) {
        setReason(reason, cannotAccess());
        nq_logmsg(LOG_ERR, "%s: ReadFile() passwdFileName(%s) failed: %m", fname, path.c_str());
        return ST_FAILED;
    }
    for (const auto& r : records) {
        if (!sameName(r.userName, user))
            continue;
        const std::string stored(r.text, strnlen(r.text, 64));
        if (!stored.empty()) {
            if (stored != (oldText != nullptr ? oldText : ""))
                return ST_OLD_DIFFERS;
            if (stored == newText)
                return ST_DONE;
        }
        break;
    }
    bool updated = false;
    for (auto& r : records) {
        if (sameName(r.userName, user)) {
            putText(r.text, newText);
            updated = true;
        }
    }
    if (!updated) {
        memset(&rec, 0, sizeof rec);
        memcpy(rec.userName, user, strnlen(user, 63));
        putText(rec.text, newText);
        records.push_back(rec);
    }
    std::string content(reinterpret_cast<const char*>(records.data()),
                        records.size() * sizeof(passwdEntry));
    if (replacePasswdFile(path, content) != 0) {
        setReason(reason, nq_errtext());
        nq_logmsg(LOG_ERR, "%s: WriteFile(%s) failed: %M", fname, path.c_str());
        return ST_FAILED;
    }
    return ST_DONE;
}

int storeFor(int peer, const char* user, const char* newText, const char* oldText,
             char reason[1024]) {
    static const char fname[] = "passwdSrvc";
    char* plain = decryptPassNQX(newText);
    if (plain == nullptr) {
        nq_logmsg(LOG_ERR, "%s: decryptPassNQX returned NULL.", fname);
        return ST_FAILED;
    }
    const int rc = logonOnWorker(peer, user, plain);
    memset(plain, 0, strlen(plain));
    free(plain);
    const int st = logonStatus(rc, user, reason);
    return st != 0 ? st : storeChecked(user, newText, oldText, reason);
}

int queueSet(const std::shared_ptr<answerBox>& box, long conn, int peer, const char* user,
             const char* newText, const char* oldText, std::string* reason) {
    static const char fname[] = "passwdSrvc";
    char* plain = decryptPassNQX(newText);
    if (plain == nullptr) {
        nq_logmsg(LOG_ERR, "%s: decryptPassNQX returned NULL.", fname);
        reason->clear();
        return ST_FAILED;
    }
    struct setJob {
        std::string user, newText, oldText, plain;
        ~setJob() { std::fill(plain.begin(), plain.end(), '\0'); }
    };
    auto job = std::make_shared<setJob>();
    job->user = user;
    job->newText = newText;
    job->oldText = oldText;
    job->plain = plain;
    memset(plain, 0, strlen(plain));
    free(plain);
    // Checked and stored on the worker; the answer goes back to this
    // thread through the box, whenever PAM's delay has passed.
    const bool queued = pamWorkerQueue(
        "uid " + std::to_string(peer), peer == 0,
        [job, peer](unsigned* delayMs) {
            unsigned delayUs = 0;
            const int rc =
                peer == 0 ? isPasswdValid(job->user.c_str(), job->plain.c_str())
                          : isPasswdValidTimed(job->user.c_str(), job->plain.c_str(), &delayUs);
            std::fill(job->plain.begin(), job->plain.end(), '\0');
            *delayMs = (delayUs + 999) / 1000;
            return rc;
        },
        [job, box, conn](int rc) {
            char why[kMsgMax] = "";
            int st = logonStatus(rc, job->user.c_str(), why);
            if (st == 0)
                st = storeChecked(job->user.c_str(), job->newText.c_str(), job->oldText.c_str(),
                                  why);
            {
                std::lock_guard<std::mutex> guard(box->lock);
                box->answers.push_back({conn, st, why});
            }
            const char one = 1;
            (void)!write(box->wr, &one, 1);
        });
    if (!queued) {
        *reason = "busy";
        return ST_FAILED;
    }
    return kPending;
}

}  // namespace

/* Client side. */

namespace {

bool isLocalHost(const char* host) {
    if (host == nullptr || *host == '\0' || strcmp(host, ".") == 0)
        return true;
    const char* me = nq_getmyhostname2();
    return me != nullptr && hostNameMatch_(host, me);
}

// The client's request state, shared by the two flows.
struct pipeClient {
    std::string base;
    std::string host;
    std::string user;
    std::string stored;
    std::string newText;
};
pipeClient gClient;

void putMsg(char* msg, int size, const std::string& text) {
    if (msg != nullptr && size > 0)
        snprintf(msg, static_cast<size_t>(size), "%s", text.c_str());
}

int fetchPipePassword(char* msg, int size) {
    char reply[kMsgMax] = "";
    const int rc = sendPipeRequest_(nullptr, gClient.base.c_str(), 30, gClient.user.c_str(), reply);
    if (rc != 0 && rc != ST_NO_RECORD) {
        // Other hosts' services cannot be reached: a local socket is local.
        char text[kMsgMax];
        pipeStatusText(rc, reply, text, sizeof text);
        putMsg(msg, size, text);
        return -1;
    }
    gClient.host.clear();
    gClient.stored.clear();
    int head = 0, st = 0;
    char word[kMsgMax] = "";
    if (rc == 0 && sscanf(reply, "%d %d %1023s", &head, &st, word) == 3)
        gClient.stored = word;
    return 0;
}

int storePipePassword(char* msg, int size) {
    const std::string& s = gClient.stored;
    const std::string& n = gClient.newText;
    if (s.empty() && n.empty()) {
        putMsg(msg, size, "Unable to obtain password from NQX database.");
        return -1;
    }
    const std::string text = gClient.user + " " + (n.empty() ? s : n) + " " + (s.empty() ? n : s);
    char reply[kMsgMax] = "";
    const int rc = sendPipeRequest_(nullptr, gClient.base.c_str(), 3, text.c_str(), reply);
    if (rc == 0)
        return 0;
    char out[kMsgMax];
    pipeStatusText(rc, reply, out, sizeof out);
    putMsg(msg, size, out);
    return -1;
}

// Steps common to both flows: the environment, the user, the base name.
int prepare(const char* user, const char* noUser, char* msg, int size) {
    gClient = pipeClient();
    if (msg != nullptr && size > 0)
        msg[0] = '\0';
    const char* envDir = getenv("NQX_ENVDIR");
    if (envDir == nullptr || initenv_(nullptr, envDir) != 0 || readAesConf(envDir) != 0) {
        putMsg(msg, size, "Unable to obtain NQX environment.");
        return -1;
    }
    char name[512];
    if (user != nullptr) {
        char account[512], domain[512];
        if (getOSUserName_(user, account, sizeof account, domain, sizeof domain) != 0) {
            putMsg(msg, size,
                   "Invalid user name. The name should be domain_name\\user_name for a domain "
                   "account, or .\\user_name for a local account.");
            return -1;
        }
        if (getNQXUserByName_(account, domain, name, sizeof name) != 0) {
            putMsg(msg, size, "Cannot form NQX user name.");
            return -1;
        }
    } else if (getNQXUser_(name, sizeof name) != 0 || name[0] == '\0') {
        putMsg(msg, size, noUser);
        return -1;
    }
    gClient.user = name;
    // The service's name carries the cluster: its id, else its name as the
    // local daemon gives it.
    const char* id = nqParamValue(NQP_NQX_CLUSTER_ID);
    if (id == nullptr || *id == '\0')
        id = nq_getclustername();
    gClient.base = id != nullptr && *id != '\0' ? std::string("roq-") + id : "roq";
    return 0;
}

}  // namespace

int sendPipeRequest_(const char* host, const char* base, int code, const char* text, char* reply) {
    if (text == nullptr || strlen(text) > 1020)
        return PIPE_BAD_REQUEST;
    if (!isLocalHost(host))
        return PIPE_CONNECT_FAILED;
    const std::string name = blanksToBars(std::string(base ? base : "roq") +
                                          (code == 3 || code == 30 ? ".passwdnpp" : ".srvnpp"));
    const std::string path = runDir() + "/" + name;
    struct sockaddr_un addr;
    memset(&addr, 0, sizeof addr);
    addr.sun_family = AF_UNIX;
    if (path.size() >= sizeof addr.sun_path)
        return PIPE_CONNECT_FAILED;
    memcpy(addr.sun_path, path.c_str(), path.size());
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return PIPE_CONNECT_FAILED;
    if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
        close(fd);
        return PIPE_CONNECT_FAILED;
    }
    const std::string msg = std::to_string(code) + " " + text;
    if (send(fd, msg.c_str(), msg.size() + 1, MSG_NOSIGNAL) !=
        static_cast<ssize_t>(msg.size() + 1)) {
        close(fd);
        return PIPE_IO_FAILED;
    }
    std::string got;
    char buf[kMsgMax];
    while (got.find('\0') == std::string::npos && got.size() < static_cast<size_t>(kMsgMax)) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        got.append(buf, static_cast<size_t>(n));
    }
    close(fd);
    const size_t nul = got.find('\0');
    if (nul != std::string::npos)
        got.resize(nul);
    if (got.size() >= static_cast<size_t>(kMsgMax))
        got.resize(kMsgMax - 1);
    if (got.empty())
        return PIPE_IO_FAILED;
    if (reply != nullptr)
        snprintf(reply, kMsgMax, "%s", got.c_str());
    int head = 0, st = 0;
    if (sscanf(got.c_str(), "%d %d", &head, &st) != 2 || head != kReply)
        return PIPE_PROTOCOL;
    return st == ST_DONE ? 0 : st;
}

void pipeStatusText(int code, const char* reply, char* buf, int size) {
    if (buf == nullptr || size <= 0)
        return;
    const auto n = static_cast<size_t>(size);
    switch (code) {
        case ST_FAILED: {
            // The payload follows the two numbers and their blanks.
            const char* payload = nullptr;
            int head = 0, st = 0, used = 0;
            if (reply != nullptr && sscanf(reply, "%d %d %n", &head, &st, &used) == 2)
                payload = reply + used;
            if (payload != nullptr && *payload != '\0')
                snprintf(buf, n, "Error: %s", payload);
            else
                snprintf(buf, n, "Failed with error %d.", code);
            break;
        }
        case ST_UNKNOWN:
            snprintf(buf, n, "Unknown request.");
            break;
        case PIPE_CONNECT_FAILED:
            snprintf(buf, n, "Cannot connect to NQX service.");
            break;
        case PIPE_IO_FAILED:
            snprintf(buf, n, "Failed in sending/receiving message.");
            break;
        case PIPE_PROTOCOL:
            snprintf(buf, n, "Protocol error with NQX service.");
            break;
        case PIPE_BAD_REQUEST:
            snprintf(buf, n, "Bad request parameter.");
            break;
        default:
            snprintf(buf, n, "Failed with error %d.", code);
    }
}

int refreshPipePassword(const char* user, char* msg, int size) {
    if (prepare(user, "Unable to get current user.", msg, size) != 0)
        return -1;
    if (fetchPipePassword(msg, size) != 0)
        return -1;
    gClient.newText.clear();
    return storePipePassword(msg, size);
}

int changePipePassword(const char* user, const char* password, char* msg, int size) {
    if (prepare(user, "Unabel to get current user name.", msg, size) != 0)
        return -1;
    if (fetchPipePassword(msg, size) != 0)
        return -1;
    char* text = password != nullptr ? encryptPassNQX(password) : nullptr;
    if (text == nullptr) {
        putMsg(msg, size, "Failed to encrypt password.");
        return -1;
    }
    gClient.newText = text;
    free(text);
    if (gClient.stored == gClient.newText) {
        putMsg(msg, size, "The new password is the same as old one.");
        return -1;
    }
    const std::string& s = gClient.stored;
    const std::string& n = gClient.newText;
    const std::string req = gClient.user + " " + n + " " + (s.empty() ? n : s);
    char reply[kMsgMax] = "";
    const int rc = sendPipeRequest_(nullptr, gClient.base.c_str(), 3, req.c_str(), reply);
    if (rc == 0)
        return 0;
    char out[kMsgMax];
    pipeStatusText(rc, reply, out, sizeof out);
    putMsg(msg, size, out);
    return -1;
}
