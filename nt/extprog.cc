#include "nt/extprog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "msg/addr.h"
#include "msg/sockio.h"
#include "nt/idmap.h"
#include "nt/thread.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/procutil.h"
#include "util/strutil.h"

extern char** environ;

namespace {

constexpr int kPathLen = 1024;
constexpr int kReadChunk = 16384;

struct serverConn {
    bool connected = false;
    int toServer = -1;
    int fromServer = -1;
    childProc child{};
};
serverConn server;
extOutput abortMsg{0, nullptr};

bool authDebug() {
    return (logClass & (LC_AUTH | LC_TRACE)) != 0;
}

void closeFd(int* fd) {
    if (*fd >= 0)
        close(*fd);
    *fd = -1;
}

void dropServer() {
    closeFd(&server.toServer);
    closeFd(&server.fromServer);
    if (server.connected && server.child.pid != 0) {
        // The server reads end of file and ends; collect it so no entry
        // of the child table stays behind.
        int status = 0;
        procWaitChld_(static_cast<pid_t>(server.child.pid), &status, nullptr, 0);
    }
    server.connected = false;
    server.child = childProc{};
}

void noChildReport(int) {}

// Puts the caller's child-ended handler back when the call returns.
class keepChildHandler {
  public:
    explicit keepChildHandler(procSigHandler h) : old_(procSignal_(PROC_SIG_CHILD, h)) {}
    ~keepChildHandler() { procSignal_(PROC_SIG_CHILD, old_); }
    keepChildHandler(const keepChildHandler&) = delete;
    keepChildHandler& operator=(const keepChildHandler&) = delete;

  private:
    procSigHandler old_;
};

void exportContext(const uauthInfo* info) {
    static const uauthInfo none{};
    if (info == nullptr)
        info = &none;
    struct {
        const char* name;
        const char* value;
    } vars[] = {{"NQX_UAUTH_CLIENT", info->client},    {"NQX_UAUTH_SERVER", info->server},
                {"NQX_UAUTH_AUX_DATA", info->auxData}, {"NQX_UAUTH_AUX_STATUS", info->auxStatus},
                {"NQX_UAUTH_AUX_PASS", info->auxPass}, {"NQX_UAUTH_CHUNK", info->chunk}};
    for (auto& v : vars)
        setEnv_(v.name, v.value != nullptr ? v.value : "");
    if (info->clusterName != nullptr)
        setEnv_("NQX_UAUTH_CLUSTERNAME", info->clusterName);
}

// The program `name` in dir: its bare name, else with ".sh".  The path of
// the last try is left in *path; true when that file exists.
bool findProgram(const std::string& dir, const char* const* names, std::string* path) {
    for (int i = 0; names[i] != nullptr; i++) {
        *path = dir.empty() ? std::string(names[i]) : dir + "/" + names[i];
        struct stat st;
        if (stat(path->c_str(), &st) == 0)
            return true;
    }
    return false;
}

std::string serverDir() {
    const char* d = nqParamValue(NQP_NQX_SERVERDIR);
    return d != nullptr ? d : "";
}

// A field of the server's request line must not split the line: no
// blank, no line feed, no other control character.
bool lineSafe(const char* text) {
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(text); *p; p++)
        if (*p <= ' ' || *p == 0x7f)
            return false;
    return true;
}

}  // namespace

const char* getAuthMethod_() {
    return nqParamValue(NQP_NQX_AUTH);
}

char* blankToBar_(char* text) {
    for (char* p = text; p != nullptr && (p = mbStrchr_(p, ' ')) != nullptr;)
        *p++ = '|';
    return text;
}

char* barToBlank_(char* text) {
    for (char* p = text; p != nullptr && (p = mbStrchr_(p, '|')) != nullptr;)
        *p++ = ' ';
    return text;
}

extOutput* getEDataAbort_() {
    return &abortMsg;
}

namespace {

int fillKind(nqxAuth* auth, const char* data, uauthInfo* info) {
    const char* method = getAuthMethod_();
    auth->kind = NQX_AUTH_DEFAULT;
    if (method == nullptr)
        return 0;
    if (strcmp(method, "ident") == 0) {
        auth->kind = NQX_AUTH_IDENT;
    } else if (strcmp(method, "uauth") == 0) {
        auth->kind = NQX_AUTH_UAUTH;
        return runUAuth(auth, data, info);
    } else if (strcasecmp(method, "none") == 0) {
        auth->kind = NQX_AUTH_NONE;
    }
    return 0;
}

}  // namespace

int getAuth(nqxAuth* auth, const char* data, uauthInfo* info) {
    auth->uid = static_cast<int32_t>(getuid());
    if (getNQXUser_(auth->userName, sizeof auth->userName) != 0) {
        if (authDebug())
            nq_logmsg(LOG_DEBUG, "%s: %s() failed. %M.", "getAuth", "getNQXUser_");
        nqerrno = NQE_BAD_USER;
        return -1;
    }
    auth->gid = static_cast<int32_t>(getgid());
    return fillKind(auth, data, info);
}

int getAuthByName_(nqxAuth* auth, const char* data, uauthInfo* info) {
    int uid = -1;
    if (getOSUid_(auth->userName, &uid) != 0) {
        if (authDebug())
            nq_logmsg(LOG_DEBUG, "%s: %s(%s) failed. %M.", "getAuthByName_", "getOSUid_",
                      auth->userName);
        nqerrno = NQE_BAD_USER;
        return -1;
    }
    auth->uid = uid;
    auth->gid = static_cast<int32_t>(getgid());
    return fillKind(auth, data, info);
}

int runUAuth(nqxAuth* auth, const char* data, uauthInfo* info) {
    static const char* const names[] = {"uauth", "uauth.sh", nullptr};
    std::string path;
    findProgram(serverDir(), names, &path);
    if (static_cast<int>(path.size()) >= kPathLen) {
        nqerrno = NQE_EAUTH;
        return -1;
    }
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "runUAuth(): path=<%s>", path.c_str());
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("-c"),
                    const_cast<char*>(data != nullptr ? data : ""), nullptr};
    extOutput out{0, nullptr};
    if (runEClient(&out, argv, info) != 0) {
        if (authDebug())
            nq_logmsg(LOG_ERR, "%s: %s(%s) failed.", "runUAuth", "runEClient", path.c_str());
        nqerrno = NQE_EAUTH;
        return -1;
    }
    if (out.count == 0) {
        nq_logmsg(LOG_ERR, "runUAuth: <%s> got no data", path.c_str());
        free(out.data);
        nqerrno = NQE_EAUTH;
        return -1;
    }
    auto* copy = static_cast<char*>(malloc(static_cast<size_t>(out.count) + 1));
    if (copy == nullptr) {
        free(out.data);
        nqerrno = NQE_NO_MEM;
        return -1;
    }
    memcpy(copy, out.data, static_cast<size_t>(out.count));
    copy[out.count] = '\0';
    free(auth->cred);
    auth->cred = copy;
    auth->credLen = out.count;
    // The credential itself never reaches the log.
    if (authDebug())
        nq_logmsg(LOG_DEBUG, "runUAuth: <%s> got len=%d", path.c_str(), out.count);
    free(out.data);
    return 0;
}

int createPipes(char** argv, int* toChild, int* fromChild, childProc* child, uauthInfo* info) {
    if (argv == nullptr || argv[0] == nullptr || toChild == nullptr || fromChild == nullptr ||
        child == nullptr) {
        nqerrno = NQE_BAD_ARGS;
        return -1;
    }
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0) {
        nq_logmsg(LOG_ERR, "%s: CreatePipe failed error=%d", "createPipes", errno);
        nqerrno = NQE_SOCK_SYS;
        return -1;
    }
    if (pipe2(out, O_CLOEXEC) != 0) {
        nq_logmsg(LOG_ERR, "%s: CreatePipe failed error=%d", "createPipes", errno);
        close(in[0]);
        close(in[1]);
        nqerrno = NQE_SOCK_SYS;
        return -1;
    }
    exportContext(info);
    int flags[2] = {PROC_STDIN, PROC_STDOUT};
    int handles[2] = {in[0], out[1]};
    procStdHandles std{};
    std.count = 2;
    std.flags = flags;
    std.handles = handles;
    int cc = procStart_(argv, environ, PROC_NO_WINDOW, &std, child);
    if (cc != 0) {
        nq_logmsg(LOG_ERR, "%s: procStart_ failed cc=%d error=%d", "createPipes", cc, errno);
        close(in[0]);
        close(in[1]);
        close(out[0]);
        close(out[1]);
        nqerrno = NQE_FORK;
        return -1;
    }
    close(in[0]);
    close(out[1]);
    *toChild = in[1];
    *fromChild = out[0];
    return 0;
}

int getEData(extOutput* out, char** argv, const char* /*user*/, int /*flag*/, uauthInfo* info) {
    static const char* fn = "getEData";
    out->count = 0;
    out->data = nullptr;
    free(abortMsg.data);
    abortMsg = extOutput{0, nullptr};
    keepChildHandler keep(noChildReport);

    int toChild = -1, fromChild = -1;
    childProc child{};
    if (createPipes(argv, &toChild, &fromChild, &child, info) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed. %M.", fn, "createPipes");
        nqerrno = NQE_PIPE;
        return -1;
    }
    close(toChild);  // the program reads end of file

    std::string buf;
    std::vector<char> chunk(kReadChunk);
    for (;;) {
        ssize_t n = read(fromChild, chunk.data(), chunk.size());
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            nq_logmsg(LOG_ERR, "%s: <%s> read(%d): %m", fn, argv[0], fromChild);
            break;
        }
        if (n == 0)
            break;
        try {
            buf.append(chunk.data(), static_cast<size_t>(n));
        } catch (const std::bad_alloc&) {
            if (authDebug())
                nq_logmsg(LOG_DEBUG, "%s: realloc failed: %m", fn);
            close(fromChild);
            kill(static_cast<pid_t>(child.pid), SIGKILL);
            procWaitChld_(static_cast<pid_t>(child.pid), nullptr, nullptr, 0);
            nqerrno = NQE_NO_MEM;
            return -1;
        }
    }
    close(fromChild);
    int status = 0;
    procWaitChld_(static_cast<pid_t>(child.pid), &status, nullptr, 0);

    const char* abortValue = getenv("NQB_SUB_ABORT_VALUE");
    if (abortValue != nullptr) {
        int want = atoi(abortValue) & 0xff;
        int low = status & 0xff, second = (status >> 8) & 0xff;
        if ((low == 0 && second == want) || (low != 0 && second == 0)) {
            if (!buf.empty()) {
                abortMsg.data = static_cast<char*>(malloc(buf.size() + 1));
                if (abortMsg.data != nullptr) {
                    memcpy(abortMsg.data, buf.data(), buf.size());
                    abortMsg.data[buf.size()] = '\0';
                    abortMsg.count = static_cast<int>(buf.size());
                }
            }
            return -1;
        }
    }
    if (buf.empty())
        return 0;
    out->data = static_cast<char*>(malloc(buf.size() + 1));
    if (out->data == nullptr) {
        nqerrno = NQE_NO_MEM;
        return -1;
    }
    memcpy(out->data, buf.data(), buf.size());
    out->data[buf.size()] = '\0';
    out->count = static_cast<int>(buf.size());
    return 0;
}

int runEClient(extOutput* out, char** argv, uauthInfo* info) {
    char user[NQX_AUTH_USER_LEN];
    if (getNQXUser_(user, sizeof user) != 0)
        return -1;
    return getEData(out, argv, user, 0, info);
}

int areValidPipes(childProc* child) {
    static const char* fn = "areValidPipes";
    int status = 0;
    pid_t r = procWaitChld_(static_cast<pid_t>(child->pid), &status, nullptr, PROC_WNOHANG);
    if (r == static_cast<pid_t>(child->pid) || (r < 0 && status != PROC_WAIT_RUNNING)) {
        if (authDebug())
            nq_logmsg(LOG_DEBUG, "%s: got exception", fn);
        // Collected here: nothing is left to wait for.
        child->pid = 0;
        return -1;
    }
    if (authDebug())
        nq_logmsg(LOG_DEBUG, "%s: WaitForSingleObject returned cc=%d error=%d", fn, 0, 0);
    return 0;
}

int verifyUAuth(nqxAuth* auth, const struct sockaddr* from, uauthInfo* info, const char* tag) {
    static const char* fn = "verifyUAuth/lib.uauth";
    if (tag == nullptr)
        tag = "";
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s ...", fn);
    const char* method = getAuthMethod_();
    if (method == nullptr)
        return -1;
    if (strcmp(method, "none") == 0)
        return 0;
    if (strcmp(method, "uauth") != 0)
        return -1;
    uauthInfo empty{};
    if (info == nullptr)
        info = &empty;
    const bool noData = info->mode != nullptr && strcmp(info->mode, "UAUTH_NO_DATA") == 0;

    std::string line;
    if (!noData) {
        char user[NQX_AUTH_USER_LEN + 1];
        snprintf(user, sizeof user, "%.*s", NQX_AUTH_USER_LEN, auth->userName);
        std::string name = stripUserDomain(user);
        std::vector<char> nameBuf(name.begin(), name.end());
        nameBuf.push_back('\0');
        blankToBar_(nameBuf.data());
        char addr[128] = "";
        int port = 0;
        if (from != nullptr) {
            if (sockaddr_ntop(from, addr, sizeof addr, 0) == nullptr)
                addr[0] = '\0';
            if (from->sa_family == AF_INET)
                port = ntohs(reinterpret_cast<const sockaddr_in*>(from)->sin_port);
            else if (from->sa_family == AF_INET6)
                port = ntohs(reinterpret_cast<const sockaddr_in6*>(from)->sin6_port);
        }
        const char* fields[] = {nameBuf.data(), info->client, info->server, info->auxData,
                                info->auxStatus};
        for (const char* f : fields) {
            if (f != nullptr && !lineSafe(f)) {
                nq_logmsg(LOG_ERR,
                          "%s: <%s> a field of the request holds a blank or a control character",
                          fn, tag);
                return -1;
            }
        }
        if (auth->credLen < 0 || (auth->credLen > 0 && auth->cred == nullptr)) {
            nqerrno = NQE_BAD_ARGS;
            return -1;
        }
        auto orNull = [](const char* s) { return s != nullptr ? s : "NULL"; };
        char head[64];
        snprintf(head, sizeof head, "%d %d ", auth->uid, auth->gid);
        line = head + std::string(nameBuf.data()) + " " + addr + " " + std::to_string(port) + " " +
               std::to_string(auth->credLen) + " " + orNull(info->client) + " " +
               orNull(info->server) + " " + orNull(info->auxData) + " " + orNull(info->auxStatus) +
               "\n";
    }

    static const char* const names[] = {"uauth", "uauth.sh", nullptr};
    std::string path;
    findProgram(serverDir(), names, &path);
    if (logClass & LC_AUTH)
        nq_logmsg(LOG_DEBUG, "%s: <%s> path <%s> connected=%d", fn, tag, path.c_str(),
                  server.connected ? 1 : 0);
    if (server.connected && areValidPipes(&server.child) != 0) {
        nq_logmsg(LOG_INFO, "%s: %s(%s) failed.", fn, "areValidPipes", tag);
        dropServer();
    }
    if (!server.connected) {
        char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>("-s"), nullptr};
        if (createPipes(argv, &server.toServer, &server.fromServer, &server.child, info) != 0) {
            nq_logmsg(LOG_ERR, "%s: %s(%s) failed. %M", fn, "createPipes", tag);
            server.connected = false;
            return -1;
        }
        server.connected = true;
        if (logClass & LC_AUTH)
            nq_logmsg(LOG_DEBUG, "%s: uauth server created with FD <%d>", fn, server.toServer);
    }
    if (noData) {
        auth->uid = server.toServer;
        auth->gid = server.fromServer;
        return 0;
    }
    int cc = b_write_fix(server.toServer, line.data(), static_cast<int>(line.size()));
    if (cc != static_cast<int>(line.size())) {
        nq_logmsg(LOG_ERR, "%s: b_write_fix <%s> failed, cc=%d, i=%d: %m", fn, tag, cc,
                  static_cast<int>(line.size()));
        dropServer();
        return -1;
    }
    if (logClass & (LC_AUTH | LC_COMM))
        nq_logmsg(LOG_DEBUG, "%s: b_write_fix <%s> ok, cc=%d, i=%d", fn, tag, cc,
                  static_cast<int>(line.size()));
    if (auth->credLen > 0) {
        cc = b_write_fix(server.toServer, auth->cred, auth->credLen);
        if (cc != auth->credLen) {
            nq_logmsg(LOG_ERR, "%s: b_write_fix <%s> failed, uauth.len=%d, cc=%d", fn, tag,
                      auth->credLen, cc);
            dropServer();
            return -1;
        }
        if (logClass & (LC_AUTH | LC_COMM))
            nq_logmsg(LOG_DEBUG, "%s: b_write_fix <%s> ok, uauth.len=%d cc=%d", fn, tag,
                      auth->credLen, cc);
    }
    char answer = 0;
    cc = b_read_fix(server.fromServer, &answer, 1);
    if (cc != 1) {
        nq_logmsg(LOG_ERR, "%s: b_read_fix <%s> failed, cc=%d: %m", fn, tag, cc);
        dropServer();
        return -1;
    }
    if (answer == '1')
        return 0;
    nq_logmsg(LOG_ERR, "%s: uauth <%s> len=%d failed, rc=%c", fn, tag, auth->credLen,
              isprint(static_cast<unsigned char>(answer)) ? answer : '?');
    return -1;
}

int runUexec(const char* option, int jobId, int dataLen, const char* data, const char* dir) {
    static const char* fn = "runUexec";
    const bool remote = option != nullptr && strcmp(option, "-r") == 0;
    std::string where = remote ? (dir != nullptr ? dir : "") : serverDir();
    static const char* const names[] = {"uexec", "uexec.sh", nullptr};
    std::string path;
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG,
                  "%s: uexec path, option and data length of job/task <%d> are <%s>, <%s> and <%d>",
                  fn, jobId, where.c_str(), option != nullptr ? option : "", dataLen);
    if (!findProgram(where, names, &path)) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: Job/task <%d> uexec will not be run, stat(%s) failed: %m", fn,
                      jobId, path.c_str());
        nqerrno = NQE_USUB_ACCESS;
        return -1;
    }
    char* argv[] = {const_cast<char*>(path.c_str()), remote ? const_cast<char*>("-r") : nullptr,
                    nullptr};
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) {
        nqerrno = NQE_PIPE;
        return -1;
    }
    fcntl(fds[1], F_SETPIPE_SZ, kReadChunk);
    keepChildHandler keep(nullptr);
    int flags[1] = {PROC_STDIN};
    int handles[1] = {fds[0]};
    procStdHandles std{};
    std.count = 1;
    std.flags = flags;
    std.handles = handles;
    childProc child{};
    int cc = procStart_(argv, environ, PROC_BREAKAWAY, &std, &child);
    if (cc != 0) {
        nq_logmsg(LOG_ERR, "%s: procStart_ failed cc=%d error=%d: %N", fn, cc, errno);
        close(fds[0]);
        close(fds[1]);
        nqerrno = NQE_FORK;
        return -1;
    }
    close(fds[0]);
    if (dataLen > 0 && data != nullptr) {
        int w = b_write_fix(fds[1], data, dataLen);
        if (w != dataLen && !remote)
            nq_logmsg(LOG_ERR, "%s: %s(%d) failed, %m.", fn, "b_write_fix", dataLen);
    }
    close(fds[1]);
    int status = 0;
    procWaitChld_(static_cast<pid_t>(child.pid), &status, nullptr, 0);
    return 0;
}

char* runUGroup(const char* arg1, const char* arg2, char** errText) {
    static const char* fn = "runUGroup";
    if (errText != nullptr)
        *errText = nullptr;
    char user[NQX_AUTH_USER_LEN];
    const char* manager = getenv("NQB_MANAGERID");
    if (getuid() == 0 && manager != nullptr) {
        int id = atoi(manager);
        if (getNQXUserByUid_(id, user, sizeof user) != 0) {
            nq_logmsg(LOG_ERR, "%s: %s(%d) failed. %M.", fn, "getNQXUserByUid_", id);
            return nullptr;
        }
    } else if (getNQXUser_(user, sizeof user) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed. %M.", fn, "getNQXUser_");
        return nullptr;
    }
    static const char* const names[] = {"ugroup", "ugroup.sh", nullptr};
    std::string path;
    if (!findProgram(serverDir(), names, &path)) {
        int err = errno;
        if (errText != nullptr) {
            std::string text = "Checking file " + path + ", " + strerror(err);
            *errText = strdup(text.c_str());
            if (*errText == nullptr)
                nqerrno = NQE_NO_MEM;
        } else {
            errno = err;
            nq_logmsg(LOG_ERR, "%s: <%s> failed: %m", fn, path.c_str());
        }
        return nullptr;
    }
    char* argv[] = {const_cast<char*>(path.c_str()), const_cast<char*>(arg1 ? arg1 : ""),
                    const_cast<char*>(arg2 ? arg2 : ""), nullptr};
    extOutput out{0, nullptr};
    if (getEData(&out, argv, user, 0, nullptr) != 0) {
        nq_logmsg(LOG_ERR, "%s: %s(%s) failed, %m.", fn, "getEData", path.c_str());
        return nullptr;
    }
    return out.count > 0 ? out.data : nullptr;
}

namespace {

int runSubmission(const char* fn, const char* const* names, extOutput* out, const char* dir) {
    out->count = 0;
    out->data = nullptr;
    std::string where = dir != nullptr ? dir : serverDir();
    std::string path;
    bool found = findProgram(where, names, &path);
    if (logClass & LC_TRACE)
        nq_logmsg(LOG_DEBUG, "%s(): %s=<%s>", fn, names[0], path.c_str());
    if (!found) {
        nq_logmsg(LOG_ERR, "%s: stat(%s) failed: %m", fn, path.c_str());
        nqerrno = NQE_USUB_ACCESS;
        return -1;
    }
    char* argv[] = {const_cast<char*>(path.c_str()),
                    dir != nullptr ? const_cast<char*>("-r") : nullptr, nullptr};
    char user[NQX_AUTH_USER_LEN];
    if (getNQXUser_(user, sizeof user) != 0)
        return -2;
    if (getEData(out, argv, user, 0, nullptr) != 0) {
        if (strcmp(fn, "runMUsub_") == 0)
            nq_logmsg(LOG_ERR, "runMUsub_(): runEClient <%s>", path.c_str());
        return -2;
    }
    return 0;
}

}  // namespace

int runUsub(extOutput* out, const char* dir) {
    static const char* const names[] = {"usub", "usub.sh", nullptr};
    return runSubmission("runUsub", names, out, dir);
}

int runMUsub_(extOutput* out, const char* dir) {
    static const char* const names[] = {"musub", "musub.sh", nullptr};
    return runSubmission("runMUsub_", names, out, dir);
}

void resetUAuth_() {
    dropServer();
    free(abortMsg.data);
    abortMsg = extOutput{0, nullptr};
}
