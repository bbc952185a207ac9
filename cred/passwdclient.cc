// The client side of the password requests.
#include "cred/passwdclient.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "cred/aesconf.h"
#include "cred/sha1digest.h"
#include "msg/auth.h"
#include "msg/callroq.h"
#include "msg/hostquery.h"
#include "msg/namecache.h"
#include "msg/rec_conf.h"
#include "msg/reqcode.h"
#include "nt/extprog.h"
#include "nt/idmap.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"

namespace {

struct candState {
    bool built = false;
    std::vector<std::string> words;
    std::vector<char*> array;
};
candState gCand;

// The parameter file's pair is mirrored; the orchestration layer's key is
// the one in force while it is enabled.
const char* masterListText() {
    return nqParamValue(zebEnabled ? NQP_ZEB_MASTER_LIST : NQP_NQX_MASTER_LIST);
}

bool debugOn() {
    return (logClass & LC_TRACE) != 0;
}

// The request record with zero-filled blocks holding the texts.
struct reqBlocks {
    std::string name;
    char block0[64];
    char block1[64];
    passwdReq req;
    reqBlocks(const char* user, const char* text, const char* newText) {
        char buf[64];
        formatDomainUser(user, buf, sizeof buf);
        name = buf;
        memset(block0, 0, sizeof block0);
        memset(block1, 0, sizeof block1);
        if (text != nullptr)
            memcpy(block0, text, strnlen(text, 64));
        if (newText != nullptr)
            memcpy(block1, newText, strnlen(newText, 64));
        req.userName = &name[0];
        req.block0 = block0;
        req.block1 = block1;
    }
};

int xdrRemoveRec(XDR* xdrs, void* record, ZEBHeader* hdr, void*) {
    return xdr_passwdRemoveReq(xdrs, static_cast<passwdRemoveReq*>(record), hdr);
}

bool isServerWithMemory(const nqHostInfo* hosts, int count, const char* name, bool* listed) {
    *listed = false;
    for (int i = 0; i < count; i++) {
        if (!hostNameMatch_(hosts[i].hostName, name))
            continue;
        *listed = hosts[i].isServer != 0;
        return hosts[i].isServer != 0 && hosts[i].maxMem > 0;
    }
    return false;
}

int askCheck(const char* host, reqBlocks& r) {
    nqerrno = 0;
    return callRoqSimple_(ROQ_CHECK_PASSWD, &r.req, xdrPasswdReqRec_, nullptr, nullptr, host,
                          ROQ_OPT_TCP_NAMED, nullptr);
}

}  // namespace

char** getMasterCandHosts(int* count) {
    if (count != nullptr)
        *count = 0;
    if (!gCand.built) {
        const char* list = masterListText();
        if (list == nullptr)
            return nullptr;
        std::vector<std::string> words;
        const char* p = list;
        while (*p != '\0') {
            while (*p == ' ' || *p == '\t' || *p == '"')
                p++;
            const char* s = p;
            while (*p != '\0' && *p != ' ' && *p != '\t' && *p != '"')
                p++;
            if (p > s)
                words.emplace_back(s, static_cast<size_t>(p - s));
        }
        if (words.empty())
            return nullptr;
        gCand.words = std::move(words);
        for (auto& w : gCand.words)
            gCand.array.push_back(&w[0]);
        gCand.built = true;
    }
    if (count != nullptr)
        *count = static_cast<int>(gCand.array.size());
    return gCand.array.data();
}

void resetMasterCandHosts_() {
    gCand = candState();
}

int xdrPasswdReqRec_(XDR* xdrs, void* record, ZEBHeader*, void*) {
    return xdr_passwdReq(xdrs, static_cast<passwdReq*>(record));
}

int xdrNqxAuthRec_(XDR* xdrs, void* record, ZEBHeader* hdr, void*) {
    return xdr_nqxAuth(xdrs, static_cast<nqxAuth*>(record), hdr);
}

int xdrPasswdBlockRec_(XDR* xdrs, void* record, ZEBHeader*, void*) {
    if (xdrs->x_op == XDR_FREE)
        return 1;
    char* p = static_cast<char*>(record);
    u_int len = 65;
    if (!xdr_bytes(xdrs, &p, &len, 65))
        return 0;
    if (xdrs->x_op == XDR_DECODE && len < 65)
        memset(p + len, 0, 65 - len);
    p[64] = '\0';
    return 1;
}

void formatDomainUser(const char* user, char* buf, int size) {
    if (buf == nullptr || size <= 0)
        return;
    std::string name = user != nullptr ? user : "";
    char account[512], domain[512];
    if (user != nullptr && strchr(user, '\\') == nullptr &&
        getOSUserName_(user, account, sizeof account, domain, sizeof domain) == 0)
        name = std::string(domain) + "\\" + account;
    if (name.size() > 63)
        name.resize(63);
    snprintf(buf, static_cast<size_t>(size), "%s", name.c_str());
}

int getMyClusterUser(char* buf, int size) {
    if (buf == nullptr || size < 1)
        return -1;
    buf[0] = '\0';
    return getNQXUser_(buf, static_cast<unsigned>(size)) == 0 ? 0 : -1;
}

// The master candidates a change goes to, last first, without the ones the
// cluster lists as servers that have no memory (they cannot keep the file).
// 0; -1 (with nqerrno) without a master list or candidates; 1 when the
// server list cannot be had.
static int candidatesToAsk(const char* fname, std::vector<std::string>* out) {
    if (masterListText() == nullptr) {
        nqerrno = NQE_BAD_ENV;
        return -1;
    }
    int count = 0;
    char** cands = getMasterCandHosts(&count);
    if (cands == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "getMasterCandHosts");
        return -1;
    }
    int nServers = 0;
    nqHostInfo* servers = nq_gethostinfo("-:server", &nServers, nullptr, 0, 32);
    if (servers == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed. %M.", fname, "nq_gethostinfo");
        return 1;
    }
    for (int i = count - 1; i >= 0; i--) {
        bool listed = false;
        if (isServerWithMemory(servers, nServers, cands[i], &listed) || !listed)
            out->push_back(cands[i]);
    }
    return 0;
}

void randomBackoff() {
    unsigned seed = 0;
    randomBytes(&seed, sizeof seed);
    std::this_thread::sleep_for(std::chrono::milliseconds(seed % 1001));
}

char* getPassword(const char* user) {
    static const char fname[] = "getPassword";
    if (masterListText() == nullptr)
        return nullptr;
    nqerrno = 0;
    int count = 0;
    char** cands = getMasterCandHosts(&count);
    if (cands == nullptr)
        return nullptr;
    int retries = 5;
    if (const char* v = nqParamValue(NQP_NQX_GETPASSWD_RETRY_COUNT)) {
        char* end = nullptr;
        const long n = strtol(v, &end, 10);
        if (*v != '\0' && *end == '\0' && n >= 0 && n < 1000000)
            retries = static_cast<int>(n);
        else
            nq_logmsg(LOG_WARNING,
                      "%s: Invalid NQX_GETPASSWD_RETRY_COUNT value <%s>,require a non-negative "
                      "integer.",
                      fname, v);
    }
    reqBlocks r(user, nullptr, nullptr);
    int lastErr = 0;
    for (int pass = 0;; pass++) {
        for (int i = count - 1; i >= 0; i--) {
            char* out = static_cast<char*>(calloc(65, 1));
            if (out == nullptr) {
                nqerrno = NQE_NO_MEMORY;
                return nullptr;
            }
            nqerrno = 0;
            const int cc = callRoqSimple_(ROQ_GET_PASSWD, &r.req, xdrPasswdReqRec_, out,
                                          xdrPasswdBlockRec_, cands[i], 0, nullptr);
            if (cc == 0) {
                if (debugOn())
                    nq_logmsg(LOG_DEBUG, "%s: Got passwd for user %s.", fname, user);
                return out;
            }
            free(out);
            lastErr = nqerrno;
            if (lastErr == NQE_UNKNOWN_PASSWD_USER) {
                if (debugOn())
                    nq_logmsg(LOG_DEBUG,
                              "%s: User %s's name is not in the password database. cc=%d", fname,
                              user, cc);
                return nullptr;
            }
        }
        if (lastErr != NQE_TIME_OUT || pass >= retries)
            break;
        randomBackoff();
    }
    if (debugOn())
        nq_logmsg(LOG_DEBUG, "%s: Cannot get user %s's password. Reason: %d", fname, user, lastErr);
    nqerrno = lastErr;
    return nullptr;
}

int checkPassword(const char* user, const char* text) {
    static const char fname[] = "checkPassword";
    // Without a master list nobody could have checked the text: a success
    // here would let getSessionPassword hand out an unverified password.
    if (masterListText() == nullptr) {
        nqerrno = NQE_BAD_ENV;
        return NQE_BAD_ENV;
    }
    nqerrno = 0;
    std::string resReq;
    const char* types = nqParamValue(NQP_NQX_WINDOWS_HOST_TYPES);
    if (types != nullptr && *types != '\0') {
        const char* p = types;
        while (*p != '\0') {
            while (*p == ' ')
                p++;
            const char* s = p;
            while (*p != '\0' && *p != ' ')
                p++;
            if (p > s)
                resReq += (resReq.empty() ? "type==" : "||type==") + std::string(s, p);
        }
        if (resReq.size() > 1024)
            resReq.resize(1024);
    } else {
        resReq = "type==NTX86||type==NTX64||type==NTIA64";
    }
    resReq += "||type==local";
    if (debugOn())
        nq_logmsg(LOG_DEBUG, "%s: the resReq: %s.", fname, resReq.c_str());
    const char* me = nq_getmyhostname2();
    if (me == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed. %M.", fname, "nq_getmyhostname");
        return static_cast<int>(nqerrno);
    }
    const std::string myName = me;
    int count = 0;
    nqHostInfo* hosts = nq_gethostinfo(resReq.c_str(), &count, nullptr, 0, 0);
    if (hosts == nullptr) {
        if (debugOn())
            nq_logmsg(LOG_DEBUG, "%s: %s failed. Unknown resource value.", fname,
                      "nq_gethostinfo()");
        if (nqerrno == NQE_UNKNOWN_RESOURCE_VALUE) {
            nq_logmsg(LOG_ERR, "%s: %s(%s) failed. %M", fname, "nq_gethostinfo", resReq.c_str());
            return NQE_BAD_HOST_TYPE;
        }
        nq_logmsg(LOG_ERR, "%s: %s() failed. %M.", fname, "nq_gethostinfo");
        return static_cast<int>(nqerrno);
    }
    // Copies: the result belongs to the query and the requests below query.
    struct host {
        std::string name;
        bool server;
        int maxMem;
    };
    std::vector<host> list;
    for (int i = 0; i < count; i++)
        list.push_back({hosts[i].hostName, hosts[i].isServer != 0, hosts[i].maxMem});
    reqBlocks r(user, text, text);
    auto refused = [&](const char* host, int cc) {
        if (debugOn())
            nq_logmsg(LOG_DEBUG, "%s: User %s's password is not correct. errno=%d, cc=%d", fname,
                      user, static_cast<int>(nqerrno), cc);
        nq_logmsg(LOG_ERR, "%s: failed to check password with host %s, errno=%d", fname, host,
                  static_cast<int>(nqerrno));
        return static_cast<int>(nqerrno);
    };
    for (const auto& h : list) {
        if (!h.server || !hostNameMatch_(h.name.c_str(), myName.c_str()))
            continue;
        const int cc = askCheck(h.name.c_str(), r);
        if (cc == 0) {
            if (debugOn())
                nq_logmsg(LOG_DEBUG, "%s: Passwd check successful for user %s.", fname, user);
            return 0;
        }
        if (nqerrno == NQE_BAD_PASSWD || nqerrno == NQE_UNKNOWN_PASSWD_USER)
            return refused(h.name.c_str(), cc);
        break;
    }
    int lastErr = NQE_NOT_ENOUGH_HOSTS;
    int cc = 0;
    for (int pass = 0; pass < 7; pass++) {
        lastErr = NQE_NOT_ENOUGH_HOSTS;
        for (int i = static_cast<int>(list.size()) - 1; i >= 0; i--) {
            if (!list[i].server || list[i].maxMem <= 0)
                continue;
            cc = askCheck(list[i].name.c_str(), r);
            if (cc == 0)
                return 0;
            if (nqerrno == NQE_BAD_PASSWD || nqerrno == NQE_UNKNOWN_PASSWD_USER)
                return refused(list[i].name.c_str(), cc);
            lastErr = nqerrno;
        }
        if (lastErr != NQE_TIME_OUT)
            break;
    }
    if (debugOn())
        nq_logmsg(LOG_DEBUG, "%s: User %s's password is not correct. errno=%d, cc=%d", fname, user,
                  lastErr, cc);
    return lastErr;
}

int updatePassword(const char* user, const char* text, const char* newText) {
    static const char fname[] = "updatePassword";
    std::vector<std::string> cands;
    const int found = candidatesToAsk(fname, &cands);
    if (found != 0)
        return found > 0 ? static_cast<int>(nqerrno) : -1;
    reqBlocks r(user, text, newText);
    int result = -1;
    for (const std::string& cand : cands) {
        nqerrno = 0;
        result = callRoqSimple_(ROQ_SET_PASSWD, &r.req, xdrPasswdReqRec_, nullptr, nullptr,
                                cand.c_str(), ROQ_OPT_TCP_NAMED, nullptr);
        if (result == 0) {
            if (debugOn())
                nq_logmsg(LOG_DEBUG, "%s: Passwd update successful for user %s.", fname, user);
            return 0;
        }
        nq_logmsg(LOG_DEBUG1, "%s: Calling %s to update password for user %s.", fname, cand.c_str(),
                  user);
    }
    if (debugOn())
        nq_logmsg(LOG_DEBUG, "%s: Cannot update user %s's password. Reason: %s", fname, user,
                  nq_errtext());
    return result;
}

int removePassword(const char* user) {
    static const char fname[] = "removePassword";
    std::vector<std::string> cands;
    if (candidatesToAsk(fname, &cands) != 0)
        return -1;
    reqBlocks r(user, nullptr, nullptr);
    for (const std::string& cand : cands) {
        nqxAuth auth;
        memset(&auth, 0, sizeof auth);
        if (getAuth(&auth, nullptr, nullptr) != 0)
            continue;
        passwdRemoveReq req{r.req, &auth};
        nqerrno = 0;
        const int cc = callRoqSimple_(ROQ_REMOVE_PASSWD, &req, xdrRemoveRec, nullptr, nullptr,
                                      cand.c_str(), ROQ_OPT_TCP_NAMED, nullptr);
        free(auth.cred);
        if (cc == 0) {
            if (debugOn())
                nq_logmsg(LOG_DEBUG, "%s: Remove passwd entry for user %s.", fname, user);
            return 0;
        }
        if (nqerrno == NQE_UNKNOWN_PASSWD_USER) {
            if (debugOn())
                nq_logmsg(LOG_DEBUG, "%s: User %s's name is not in the password database. cc=%d",
                          fname, user, cc);
            return -1;
        }
    }
    if (debugOn())
        nq_logmsg(LOG_DEBUG, "%s: Cannot remove user %s's password. Reason: %d", fname, user,
                  static_cast<int>(nqerrno));
    return -1;
}

namespace {

// One line from standard input without its line feed, echo off on a
// terminal.  False at end of input.
bool readHidden(std::string* line) {
    struct termios old;
    const bool tty = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &old) == 0;
    if (tty) {
        struct termios quiet = old;
        quiet.c_lflag &= static_cast<tcflag_t>(~ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    line->clear();
    int c;
    while ((c = getchar()) != EOF && c != '\n')
        line->push_back(static_cast<char>(c));
    if (tty)
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &old);
    return c != EOF || !line->empty();
}

}  // namespace

int getSessionPassword(char* buf, int size) {
    const char* envDir = getenv("NQX_ENVDIR");
    if (buf == nullptr || size <= 0 || envDir == nullptr || readAesConf(envDir) != 0) {
        fprintf(stderr, "\nCannot determine the NQX environment.\n");
        return 1;
    }
    char user[513];
    if (getNQXUser_(user, sizeof user) != 0 || user[0] == '\0') {
        fprintf(stderr, "\nCannot determine your user name.\n");
        return 1;
    }
    char* text = getPassword(user);
    if (text != nullptr) {
        char* plain = checkPassword(user, text) == 0 ? decryptPassNQX(text) : nullptr;
        free(text);
        if (plain != nullptr) {
            snprintf(buf, static_cast<size_t>(size), "%s", plain);
            memset(plain, 0, strlen(plain));
            free(plain);
            return 0;
        }
    } else if (nqerrno != NQE_UNKNOWN_PASSWD_USER) {
        fprintf(stderr, "\nNQX failed to get the password.\n");
        return 1;
    }
    printf("\nType in your password to display the job's session:\n");
    fflush(stdout);
    for (int attempt = 0; attempt < 3; attempt++) {
        std::string line;
        if (!readHidden(&line))
            return 1;
        // Judged on the whole line: a password cut to the caller's buffer
        // would be checked and stored as another one.
        const int most = std::min(31, size - 1);
        if (line.size() > static_cast<size_t>(most)) {
            std::fill(line.begin(), line.end(), '\0');
            fprintf(stderr, "\nPassword is too long, maximum length is <%d> characters.\n", most);
            return 1;
        }
        char* typed = encryptPassNQX(line.c_str());
        if (typed == nullptr) {
            fprintf(stderr, "\nCannot encrypt password.\n");
            return 1;
        }
        const bool ok = checkPassword(user, typed) == 0 && updatePassword(user, typed, typed) == 0;
        free(typed);
        if (ok) {
            snprintf(buf, static_cast<size_t>(size), "%s", line.c_str());
            std::fill(line.begin(), line.end(), '\0');
            printf("Your password is saved in NQX.\n");
            return 0;
        }
        std::fill(line.begin(), line.end(), '\0');
        fprintf(stderr,
                "\nNQX cannot authenticate your password. Try typing your password again.\n");
    }
    return 1;
}
