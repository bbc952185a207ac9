// Control connections: the server side served by the owner's thread, the
// client side any process may use.
#include "nt/cntlpipe.h"

#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "nt/account.h"
#include "nt/jobcntl.h"
#include "nt/jobobj.h"
#include "nt/proc.h"
#include "platform/clock.h"
#include "platform/job.h"
#include "util/logger.h"

namespace {

const char kServe[] = "sigCntlServe";
const char kChk[] = "sigCntlPipeChk";
const char kRequest[] = "sigCntlRequest_";
// How long a server waits for the rest of a request, and a client for
// the server to take its request (served about once a second).
const int kServerWaitMs = 5000;
const int kClientWaitMs = 60000;
// Largest usage message a client accepts.
const int kUsageMax = 1 << 20;

bool trace() {
    return (logClass & LC_TRACE) != 0;
}

void traceRusage(const char* fname, const jRusage* ru) {
    if (trace())
        nq_logmsg(LOG_DEBUG,
                  "%s: mem:%d, swap:%d, utime:%d, stime:%d, npids:%d, npgids=%d, pgid[0]=%d "
                  "nthreads=%d",
                  fname, ru->mem, ru->swap, static_cast<int>(ru->utime),
                  static_cast<int>(ru->stime), ru->npids, ru->npgids,
                  ru->npgids > 0 ? ru->pgid[0] : 0, ru->nthreads);
}

bool sendText(int fd, const char* text) {
    int n = static_cast<int>(strlen(text)) + 1;
    return pfLocalWrite(fd, text, n) == n;
}

bool sendReply(int fd, int status) {
    char text[32];
    snprintf(text, sizeof text, "%d %d", CNTL_REPLY, status);
    return sendText(fd, text);
}

void putWord(char* buf, int at, uint32_t v) {
    buf[at] = static_cast<char>(v & 0xff);
    buf[at + 1] = static_cast<char>((v >> 8) & 0xff);
    buf[at + 2] = static_cast<char>((v >> 16) & 0xff);
    buf[at + 3] = static_cast<char>((v >> 24) & 0xff);
}

uint32_t getWord(const char* buf, int at) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(buf) + at;
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

std::string peerName(uid_t uid) {
    std::vector<char> scratch(4096);
    struct passwd pw;
    struct passwd* found = nullptr;
    if (getpwuid_r(uid, &pw, scratch.data(), scratch.size(), &found) != 0 || found == nullptr)
        return std::string();
    return pw.pw_name;
}

// Connections accepted on a control socket whose request has not come
// whole yet, by listening socket, each with the deadline of its whole
// request.  A listening socket is served by one thread only, its owner's.
struct Waiting {
    int fd;
    int64_t deadline;
    bool usageAck;  // the usage status went out: its acknowledgement is awaited
    long uid;       // the peer's account; -1 when the kernel did not say
};
// At most this many wait at once on one socket; more are refused.  The
// slots are shared per account: one account holds at most kAccountShare,
// and the accounts other than root together leave kRootRoom to root, so
// that no user keeps root (or another user) from the job for long.
constexpr size_t kWaitingMax = 64;
constexpr size_t kAccountShare = 8;
constexpr size_t kRootRoom = 16;

// True when a connection of the account may wait beside the others.
bool waitingRoomFor(const std::vector<Waiting>& waiting, long uid) {
    if (waiting.size() >= kWaitingMax)
        return false;
    if (uid == 0)
        return true;
    size_t mine = 0, others = 0;
    for (const Waiting& w : waiting) {
        if (w.uid == uid)
            mine++;
        if (w.uid != 0)
            others++;
    }
    return mine < kAccountShare && others < kWaitingMax - kRootRoom;
}

std::map<int, std::vector<Waiting>>& waitingConns() {
    thread_local std::map<int, std::vector<Waiting>> waiting;
    return waiting;
}

// 1 when the connection holds a whole request (or more than one may be),
// 0 while it is under way, -1 when the peer closed or failed.
int requestState(int fd) {
    char buf[CNTL_MSG_MAX];
    const ssize_t n = recv(fd, buf, sizeof buf, MSG_PEEK | MSG_DONTWAIT);
    if (n == 0)
        return -1;
    if (n < 0)
        return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
    if (memchr(buf, '\0', static_cast<size_t>(n)) != nullptr || n >= CNTL_MSG_MAX)
        return 1;
    return 0;
}

void runHandler(procSigHandler h, int code) {
    h(code);
}

// The usage of one process of the job: times, resident set and swap.
void addProcUsage(pid_t pid, double* utime, double* stime, int32_t* mem, int32_t* swap,
                  int* threads) {
    pfProcInfo info;
    if (pfProcRead(pid, &info) != 0)
        return;
    double hz = static_cast<double>(pfClockTicks());
    *utime += static_cast<double>(info.utime + info.cutime) / hz;
    *stime += static_cast<double>(info.stime + info.cstime) / hz;
    *mem += static_cast<int32_t>(info.rssKb);
    *swap += static_cast<int32_t>(info.swapKb);
    if (threads != nullptr)
        *threads += info.threads;
}

}  // namespace

int createCntlPipe_(const char* name) {
    int fd = pfLocalListen(jobRunDir_(), name);
    if (fd < 0)
        nq_logmsg(LOG_ERR, "%s: %s(%s/%s) failed, %m.", "createCntlPipe_", "CreateNamedPipe",
                  jobRunDir_(), name);
    return fd;
}

void closeCntlPipe_(int pipe, const char* name) {
    if (pipe < 0)
        return;
    auto& waiting = waitingConns();
    if (auto it = waiting.find(pipe); it != waiting.end()) {
        for (const Waiting& w : it->second)
            close(w.fd);
        waiting.erase(it);
    }
    close(pipe);
    std::string path = std::string(jobRunDir_()) + "/" + name;
    unlink(path.c_str());
}

int checkPipeClient_(int conn, const char* user1, const char* user2) {
    uid_t uid;
    if (pfLocalPeerUid(conn, &uid) != 0)
        return -1;
    std::string name = peerName(uid);
    if (name.empty())
        return -1;
    name = name.substr(0, 511);
    if ((user1 != nullptr && name == user1) || (user2 != nullptr && name == user2))
        return 0;
    return 1;
}

int jRusageMsgSize_(const jRusage* ru) {
    int npids = ru->npids > 0 ? ru->npids : 0;
    int npgids = ru->npgids > 0 ? ru->npgids : 0;
    int need = 28 + 8 * npids + 4 * npgids;
    int size = 156 + 16 * npids;
    return need > size ? need : size;
}

int setJRusageToBuf(const jRusage* ru, char* buf, int size) {
    static const char fname[] = "setJRusageToBuf";
    if (ru->npids < 0 || ru->npgids < 0 || 28 + 8 * ru->npids + 4 * ru->npgids > size)
        return -1;
    memset(buf, 0, static_cast<size_t>(size));
    int at = 0;
    putWord(buf, at, static_cast<uint32_t>(ru->mem));
    putWord(buf, at + 4, static_cast<uint32_t>(ru->swap));
    putWord(buf, at + 8, ru->utime);
    putWord(buf, at + 12, ru->stime);
    putWord(buf, at + 16, static_cast<uint32_t>(ru->npids));
    at = 20;
    for (int i = 0; i < ru->npids; i++, at += 8) {
        putWord(buf, at, static_cast<uint32_t>(ru->pidInfo[i].pid));
        putWord(buf, at + 4, static_cast<uint32_t>(ru->pidInfo[i].pgid));
    }
    putWord(buf, at, static_cast<uint32_t>(ru->npgids));
    at += 4;
    for (int i = 0; i < ru->npgids; i++, at += 4)
        putWord(buf, at, static_cast<uint32_t>(ru->pgid[i]));
    putWord(buf, at, static_cast<uint32_t>(ru->nthreads));
    traceRusage(fname, ru);
    return 0;
}

int setBufToJRusage(const char* buf, int size, jRusage* ru) {
    static const char fname[] = "setBufToJRusage";
    memset(ru, 0, sizeof *ru);
    if (size < 28)
        return -1;
    ru->mem = static_cast<int32_t>(getWord(buf, 0));
    ru->swap = static_cast<int32_t>(getWord(buf, 4));
    ru->utime = getWord(buf, 8);
    ru->stime = getWord(buf, 12);
    uint32_t npids = getWord(buf, 16);
    // Every count is checked against the bytes really there.
    if (npids > static_cast<uint32_t>((size - 28) / 8))
        return -1;
    int at = 20 + 8 * static_cast<int>(npids);
    uint32_t npgids = getWord(buf, at);
    if (npgids > static_cast<uint32_t>((size - 28 - 8 * static_cast<int>(npids)) / 4))
        return -1;
    if (npids > 0) {
        ru->pidInfo = static_cast<pidInfoEnt*>(calloc(npids, sizeof(pidInfoEnt)));
        if (ru->pidInfo == nullptr) {
            nq_logmsg(LOG_ERR, "%s: mallc: %m", fname);
            return -1;
        }
    }
    if (npgids > 0) {
        ru->pgid = static_cast<int32_t*>(calloc(npgids, sizeof(int32_t)));
        if (ru->pgid == nullptr) {
            nq_logmsg(LOG_ERR, "%s: malloc: %m", fname);
            free(ru->pidInfo);
            ru->pidInfo = nullptr;
            return -1;
        }
    }
    ru->npids = static_cast<int32_t>(npids);
    for (uint32_t i = 0; i < npids; i++) {
        ru->pidInfo[i].pid = static_cast<int32_t>(getWord(buf, 20 + 8 * static_cast<int>(i)));
        ru->pidInfo[i].pgid = static_cast<int32_t>(getWord(buf, 24 + 8 * static_cast<int>(i)));
    }
    at += 4;
    ru->npgids = static_cast<int32_t>(npgids);
    for (uint32_t i = 0; i < npgids; i++, at += 4)
        ru->pgid[i] = static_cast<int32_t>(getWord(buf, at));
    ru->nthreads = static_cast<int32_t>(getWord(buf, at));
    traceRusage(fname, ru);
    return 0;
}

namespace {

const char kUsage[] = "jobCntlUsage";

// The usage exchange's first step: its status line.  4, or 255 when it
// could not be sent.
int usageStatus(int conn) {
    if (trace())
        nq_logmsg(LOG_DEBUG, "%s: entering...", kUsage);
    if (!sendReply(conn, CNTL_USAGE)) {
        nq_logmsg(LOG_ERR, "%s: WriteFile() failed: %m", kUsage);
        return 255;
    }
    return 4;
}

// The rest: the usage as it is now, sent once the client has acknowledged
// the status.  4, or 255 on failure.
int usageSend(int conn) {
    static const char* const fname = kUsage;
    uint32_t id = jobCntlId_();
    std::vector<pid_t> pids;
    int threads = 0;
    jobCntlProcs_(&pids, &threads);
    procRusage acc = jobCntlUsage_();
    double utime = acc.ru_utime, stime = acc.ru_stime;
    jRusage ru;
    memset(&ru, 0, sizeof ru);
    std::vector<pidInfoEnt> pairs(pids.size() + 1);
    int32_t pgid = static_cast<int32_t>(id);
    ru.npids = static_cast<int32_t>(pairs.size());
    ru.nthreads = 1;
    pairs[0].pid = pairs[0].pgid = pgid;
    // The launching process itself.
    struct rusage self;
    if (getrusage(RUSAGE_SELF, &self) == 0) {
        utime += self.ru_utime.tv_sec + self.ru_utime.tv_usec / 1e6;
        stime += self.ru_stime.tv_sec + self.ru_stime.tv_usec / 1e6;
        ru.mem += static_cast<int32_t>(self.ru_maxrss);
        ru.swap += static_cast<int32_t>(self.ru_nswap);
    } else {
        nq_logmsg(LOG_ERR, "%s: getExitProcInfo failed pid=%d: %d\n", fname, pgid, errno);
    }
    for (size_t i = 0; i < pids.size(); i++) {
        pairs[i + 1].pid = static_cast<int32_t>(pids[i]);
        pairs[i + 1].pgid = pgid;
        addProcUsage(pids[i], &utime, &stime, &ru.mem, &ru.swap, &ru.nthreads);
    }
    ru.utime = static_cast<uint32_t>(utime);
    ru.stime = static_cast<uint32_t>(stime);
    ru.pidInfo = pairs.data();
    ru.npgids = 1;
    ru.pgid = &pgid;
    char ack[CNTL_MSG_MAX];
    if (pfLocalReadMsg(conn, ack, sizeof ack, kServerWaitMs) <= 0) {
        nq_logmsg(LOG_ERR, "%s: ReadFile failed: %m", fname);
        return 255;
    }
    int size = jRusageMsgSize_(&ru);
    std::vector<char> msg(static_cast<size_t>(size) + 4);
    putWord(msg.data(), 0, static_cast<uint32_t>(size));
    setJRusageToBuf(&ru, msg.data() + 4, size);
    if (trace())
        nq_logmsg(LOG_DEBUG, "msg size=%d", size + 4);
    if (pfLocalWrite(conn, msg.data(), size + 4) != size + 4) {
        nq_logmsg(LOG_ERR, "%s: WriteFile failed to send rusage: %d", fname, errno);
        return 255;
    }
    if (trace())
        nq_logmsg(LOG_DEBUG, "%s: jobCntlUsage successful", fname);
    return 4;
}

}  // namespace

int jobCntlUsage(int conn, char* buf) {
    (void)buf;
    const int rc = usageStatus(conn);
    return rc == 4 ? usageSend(conn) : rc;
}

namespace {

// Serves the request on the connection.  With parkUsage, a usage request
// gets its status line only and *parked is set: the caller serves the rest
// when the acknowledgement has come (usageSend), beside other connections.
int serveRequest(int conn, int mode, bool* parked) {
    char req[CNTL_MSG_MAX + 1];
    int n = pfLocalReadMsg(conn, req, CNTL_MSG_MAX, kServerWaitMs);
    int status;
    int result = 0;
    int code = 0;
    bool killSelf = false;
    if (n <= 0) {
        status = CNTL_FAILED;
        result = -1;
    } else {
        req[n] = '\0';
        // Up to four decimal words, as "%d %d %d %d" reads them; a word
        // beyond int makes the request no request (never its low bits).
        long long words[4] = {0, 0, 0, 0};
        int got = 0;
        bool inRange = true;
        for (const char* at = req; got < 4;) {
            char* end = nullptr;
            errno = 0;
            const long long v = strtoll(at, &end, 10);
            if (end == at)
                break;
            if (errno == ERANGE || v < INT_MIN || v > INT_MAX) {
                inRange = false;
                break;
            }
            words[got++] = v;
            at = end;
        }
        const int head = static_cast<int>(words[0]);
        code = static_cast<int>(words[1]);
        const int arg = static_cast<int>(words[2]);
        int extra = static_cast<int>(words[3]);
        bool ok =
            inRange && ((got == 4 && head == CNTL_REQ_EXTRA) || (got == 3 && head == CNTL_REQ));
        if (got != 4)
            extra = 0;
        if (!ok) {
            status = CNTL_BAD_REQ;
        } else if (extra != 0 && code != 7) {
            status = CNTL_FAILED;
        } else {
            if (trace())
                nq_logmsg(LOG_DEBUG3, "%s: Handle request %d", kServe, code);
            auto check = [&](int level) {
                int rc = mode == 0 ? checkPipeClient_(conn, jobCntlUser_(1).c_str(),
                                                      jobCntlUser_(2).c_str())
                                   : checkPipeClient_(conn, peerName(geteuid()).c_str(), nullptr);
                if (rc == 1 && trace())
                    nq_logmsg(level, "%s: Request denied", kServe);
                return rc;
            };
            int op = 0;
            int denied = -2;
            if (mode == 0) {
                int state = jobCntlState_();
                if (code == CNTL_USAGE && parked != nullptr) {
                    op = usageStatus(conn);
                    if (op == 4) {
                        *parked = true;
                        return 0;
                    }
                } else if (code == CNTL_USAGE) {
                    op = jobCntlUsage(conn, nullptr);
                } else if (code == 15 && state == JOB_RUNNING) {
                    op = CNTL_ALREADY;
                } else if (code == 16 && state == JOB_STOPPED) {
                    op = CNTL_ALREADY;
                } else if ((denied = check(code == 7 ? LOG_DEBUG : LOG_DEBUG3)) == 0) {
                    if (code == 7)
                        op = extra != 0 ? jobCntlKillExcept(arg, extra) : jobCntlKill(arg);
                    else if (code == 15)
                        op = jobCntlCont();
                    else if (code == 16)
                        op = jobCntlStop();
                    else
                        op = jobCntlSig(code);
                }
            } else {
                if (code == 7) {
                    if ((denied = check(LOG_DEBUG3)) == 0) {
                        if (trace())
                            nq_logmsg(LOG_DEBUG3, "%s: This process is killed", kServe);
                        killSelf = true;
                    }
                } else if (code == 15 || code == 16) {
                    nq_logmsg(LOG_DEBUG, "%s: Signal %d of a process is not supported now", kServe,
                              code);
                    op = CNTL_BAD_REQ;
                } else if (code == CNTL_USAGE || code < 0 || code > 31) {
                    op = CNTL_BAD_REQ;
                } else if ((denied = check(LOG_DEBUG3)) == 0) {
                    procSigHandler h = procSignalHandler_(code);
                    if (h != nullptr && h != PROC_SIG_IGN) {
                        try {
                            std::thread(runHandler, h, code).detach();
                        } catch (const std::exception&) {
                            op = -1;
                        }
                    }
                }
            }
            if (denied == 1)
                status = CNTL_DENIED;
            else if (denied == -1)
                status = CNTL_FAILED;
            else if (op == CNTL_ALREADY || op == CNTL_BAD_REQ)
                status = op;
            else if (op == -1 || op == 255)
                status = CNTL_FAILED;
            else if (op == 1)
                status = CNTL_SOFT_END;
            else
                status = code;
            if (op == 4)
                return 0;
            if (op == 1 || op == 2)
                result = op;
        }
    }
    sendReply(conn, status);
    if (killSelf) {
        shutdown(conn, SHUT_RDWR);
        raise(SIGKILL);
    }
    return result;
}

}  // namespace

int sigCntlServe(int conn, int mode) {
    return serveRequest(conn, mode, nullptr);
}

int sigCntlPipeWaiting(int pipe) {
    auto& waiting = waitingConns();
    auto it = waiting.find(pipe);
    return it == waiting.end() ? 0 : static_cast<int>(it->second.size());
}

int sigCntlPipeChk(int pipe, int mode) {
    // Every waiting connection is served side by side: one that says
    // nothing holds no one else, and is dropped at the deadline of its
    // whole request.
    std::vector<Waiting>& waiting = waitingConns()[pipe];
    const int64_t now = pfMonoMs();
    for (;;) {
        const int conn = pfLocalAccept(pipe, 0);
        if (conn < 0)
            break;
        uid_t peer = 0;
        const long uid = pfLocalPeerUid(conn, &peer) == 0 ? static_cast<long>(peer) : -1;
        if (!waitingRoomFor(waiting, uid)) {
            close(conn);  // refused, not left to keep the socket readable
            continue;
        }
        if (trace())
            nq_logmsg(LOG_DEBUG3, "%s: Pipe connected", kChk);
        waiting.push_back({conn, now + kServerWaitMs, false, uid});
    }
    int result = 0;
    for (size_t i = 0; i < waiting.size();) {
        const Waiting w = waiting[i];
        const int state = requestState(w.fd);
        if (state == 0 && now < w.deadline) {
            i++;
            continue;
        }
        if (state == 1 && w.usageAck) {
            // The deadline of the whole exchange has held until here.
            if (usageSend(w.fd) != 4)
                sendReply(w.fd, CNTL_FAILED);
        } else if (state == 1) {
            bool parked = false;
            const int rc = serveRequest(w.fd, mode, &parked);
            if (parked) {
                // The acknowledgement is awaited beside the others, within
                // the request's own deadline.
                waiting[i].usageAck = true;
                i++;
                continue;
            }
            if (result == 0 || rc == 1 || rc == 2)
                result = rc;
        }
        waiting.erase(waiting.begin() + static_cast<long>(i));
        close(w.fd);
        if (trace())
            nq_logmsg(LOG_DEBUG3, "%s: Pipe disconnected", kChk);
        if (result == 1 || result == 2)
            break;
    }
    return result;
}

int sigCntlRequest_(const char* host, uint32_t id, int extra, int code, jRusage* ru, int arg,
                    int flags) {
    if (code == CNTL_USAGE && ru == nullptr)
        return CNTL_BAD_REQ;
    char name[64];
    snprintf(name, sizeof name, "%s.%u", (flags & CNTL_JOB_PIPE) ? "NQXJobCntl" : "NQXPTCntl", id);
    if (host != nullptr) {
        char self[512];
        if (getCurrentComputerName(self) != 0 || strcasecmp(host, self) != 0) {
            nq_logmsg(LOG_ERR, "%s: control of job %u on host %s is not available here", kRequest,
                      id, host);
            return -1;
        }
    }
    int fd = -1;
    // A full backlog is the busy pipe: try again for a while.
    for (int waited = 0; waited < 30000; waited += 10) {
        fd = pfLocalConnect(jobRunDir_(), name);
        if (fd >= 0 || errno != EAGAIN)
            break;
        usleep(10000);
    }
    if (fd < 0) {
        if (trace())
            nq_logmsg(LOG_DEBUG,
                      "%s: Can't open pipe <%s>: %m or the file was deleted when corresponding "
                      "job<PID = %d> was killed",
                      kRequest, name, static_cast<int>(id));
        return -1;
    }
    if (code == 0) {
        close(fd);
        return 0;
    }
    char msg[CNTL_MSG_MAX];
    if (extra != 0)
        snprintf(msg, sizeof msg, "%d %d %d %d", CNTL_REQ_EXTRA, code, arg, extra);
    else
        snprintf(msg, sizeof msg, "%d %d %d", CNTL_REQ, code, arg);
    // A kill runs three phases of arg milliseconds before it answers.
    int waitMs = kClientWaitMs + (code == 7 && arg > 0 ? 3 * (arg < 1000000 ? arg : 1000000) : 0);
    int result = 0;
    char reply[CNTL_MSG_MAX + 1];
    int n;
    int head = 0, status = 0;
    if (!sendText(fd, msg)) {
        if (trace())
            nq_logmsg(LOG_DEBUG, "%s: WriteFile(%s, %s) failed: %m", kRequest, name, msg);
        result = CNTL_FAILED;
    } else if ((n = pfLocalReadMsg(fd, reply, CNTL_MSG_MAX, waitMs)) <= 0) {
        if (trace())
            nq_logmsg(LOG_DEBUG, "%s: ReadFile(%s) failed: %m", kRequest, name);
        result = CNTL_FAILED;
    } else {
        reply[n] = '\0';
        if (sscanf(reply, "%d %d", &head, &status) != 2 || head != CNTL_REPLY)
            result = CNTL_FAILED;
        else if (status != code)
            result = status;
    }
    if (result == 0 && code == CNTL_USAGE) {
        char ack[32];
        snprintf(ack, sizeof ack, "%d %d", CNTL_REPLY, CNTL_USAGE_ACK);
        uint32_t size = 0;
        char word[4];
        if (!sendText(fd, ack)) {
            nq_logmsg(LOG_ERR, "%s: WriteFile ask JRusage failed: %d", kRequest, errno);
            result = CNTL_FAILED;
        } else if (pfLocalReadAll(fd, word, 4, kClientWaitMs) != 4 ||
                   (size = getWord(word, 0)) == 0 || size > static_cast<uint32_t>(kUsageMax)) {
            nq_logmsg(LOG_ERR, "%s: ReadFile() reading msg size: %d, err=%d", kRequest,
                      static_cast<int>(size), errno);
            result = CNTL_FAILED;
        } else {
            std::vector<char> body(size);
            if (pfLocalReadAll(fd, body.data(), static_cast<int>(size), kClientWaitMs) !=
                static_cast<int>(size)) {
                nq_logmsg(LOG_ERR, "%s: ReadFile JRusage failed: %d", kRequest, errno);
                result = CNTL_FAILED;
            } else if (setBufToJRusage(body.data(), static_cast<int>(size), ru) != 0) {
                result = CNTL_FAILED;
            }
        }
    }
    close(fd);
    return result;
}

int procSendSignalExt_(uint32_t id, int extra, int code, int arg, int flags) {
    if (code > 31)
        return 3;
    if (logClass & LC_SIGNAL)
        nq_logmsg(LOG_DEBUG, "procSendSignal_: Send %d to job %d", code, static_cast<int>(id));
    int rc = sigCntlRequest_(nullptr, id, extra, code, nullptr, arg, flags);
    return rc == 0 || rc == CNTL_ALREADY ? 0 : -1;
}

int procSendSignal_(uint32_t id, int code, int arg, int flags) {
    return procSendSignalExt_(id, 0, code, arg, flags);
}

int procGetRusage_(uint32_t id, jRusage* ru, int flags) {
    if (!(flags & CNTL_JOB_PIPE)) {
        nq_logmsg(LOG_ERR, "%s: Invalid option. options - 0x%x", "procGetRusage_", flags);
        return -1;
    }
    if (ru == nullptr)
        return -1;
    if (sigCntlRequest_(nullptr, id, 0, CNTL_USAGE, ru, 0, flags) == 0)
        return 0;
    return getJRusageForPid_(id, ru) ? 0 : -1;
}
