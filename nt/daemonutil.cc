#include "nt/daemonutil.h"
#include "util/encoding.h"

#include <netdb.h>
#include <sys/socket.h>
#include <termios.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "msg/initenv.h"
#include "platform/cpuinfo.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/params.h"
#include "util/procutil.h"

// ---- Command lines and options ----------------------------------------------

char** buildArgv(const char* first, char* line) {
    size_t cap = 10, n = 0;
    char** v = static_cast<char**>(malloc(cap * sizeof(char*)));
    if (v == nullptr)
        return nullptr;
    if (first != nullptr)
        v[n++] = const_cast<char*>(first);
    char* r = line;
    if (r == nullptr) {
        v[n] = nullptr;
        return v;
    }
    while (*r == ' ' || *r == '\t')
        r++;
    if (*r == '\0') {
        v[n] = nullptr;
        return v;
    }
    char* w = line;
    v[n++] = w;
    char quote = 0;
    while (*r != '\0') {
        char c = *r;
        if (quote != 0) {
            if (c == quote) {
                quote = 0;
                r++;
            } else if (c == '\\' && quote == '"') {
                r++;
                if (*r != '\0')
                    *w++ = *r++;
            } else {
                *w++ = *r++;
            }
            continue;
        }
        if (c == ' ' || c == '\t') {
            // Past the blank before the end is written: w may stand on it.
            r++;
            *w++ = '\0';
            while (*r == ' ' || *r == '\t')
                r++;
            if (n + 2 > cap) {
                char** bigger = static_cast<char**>(realloc(v, cap * 2 * sizeof(char*)));
                if (bigger == nullptr) {
                    free(v);
                    return nullptr;
                }
                v = bigger;
                cap *= 2;
            }
            v[n++] = w;
        } else if (c == '\'' || c == '"') {
            quote = c;
            r++;
        } else if (c == '\\') {
            r++;
            if (*r != '\0')
                *w++ = *r++;
        } else {
            *w++ = *r++;
        }
    }
    *w = '\0';
    v[n] = nullptr;
    return v;
}

int ntOptInd = 1;
int ntOptErr = 1;
int ntOptOpt = 0;
char* ntOptArg = nullptr;

namespace {
int gOptPos = 0;                  // place inside the current argument; 0 at its start
char* const* gOptArgv = nullptr;  // the vector of the last call
int gArgIndex = -1;               // where the last option's argument lies
int gArgPos = 0;

const char* programName(const char* argv0) {
    if (argv0 == nullptr)
        return "";
    const char* slash = strrchr(argv0, '/');
    return slash != nullptr ? slash + 1 : argv0;
}

void nextArgument() {
    ntOptInd++;
    gOptPos = 0;
}
}  // namespace

int ntGetopt(int argc, char* const* argv, const char* letters) {
    ntOptArg = nullptr;
    gArgIndex = -1;
    gOptArgv = argv;
    if (argv == nullptr || letters == nullptr)
        return -1;
    if (gOptPos == 0) {
        if (ntOptInd >= argc || argv[ntOptInd] == nullptr || argv[ntOptInd][0] != '-' ||
            argv[ntOptInd][1] == '\0')
            return -1;
        if (strcmp(argv[ntOptInd], "--") == 0) {
            ntOptInd++;
            return -1;
        }
        gOptPos = 1;
    }
    char* arg = argv[ntOptInd];
    int c = static_cast<unsigned char>(arg[gOptPos++]);
    ntOptOpt = c;
    const char* how = c == ':' ? nullptr : strchr(letters, c);
    if (how == nullptr) {
        if (arg[gOptPos] == '\0')
            nextArgument();
        if (ntOptErr)
            fprintf(stderr, "%s: illegal option -- %c\n", programName(argv[0]), c);
        return '?';
    }
    if (how[1] != ':') {
        if (arg[gOptPos] == '\0')
            nextArgument();
        return c;
    }
    if (arg[gOptPos] != '\0') {
        gArgIndex = ntOptInd;
        gArgPos = gOptPos;
        ntOptArg = arg + gOptPos;
        nextArgument();
        return c;
    }
    nextArgument();
    if (how[2] == ':')
        return c;
    if (ntOptInd >= argc || argv[ntOptInd] == nullptr) {
        if (ntOptErr)
            fprintf(stderr, "%s: option requires an argument -- %c\n", programName(argv[0]), c);
        return '?';
    }
    gArgIndex = ntOptInd;
    gArgPos = 0;
    ntOptArg = argv[ntOptInd];
    nextArgument();
    return c;
}

char* ntOptPushBack() {
    if (ntOptInd > 1)
        ntOptInd--;
    gOptPos = 0;
    if (gArgIndex < 0 || gOptArgv == nullptr)
        return nullptr;
    ntOptInd = gArgIndex;
    gOptPos = gArgPos;
    return gOptArgv[gArgIndex] + gArgPos;
}

void ntOptReset() {
    ntOptInd = 1;
    ntOptErr = 1;
    ntOptOpt = 0;
    ntOptArg = nullptr;
    gOptPos = 0;
    gOptArgv = nullptr;
    gArgIndex = -1;
}

// ---- Texts of the debug request -------------------------------------------------

namespace {
void replaceSlot(char** slot, const std::string& text) {
    if (slot == nullptr)
        return;
    char* copy = strdup(text.c_str());
    if (copy == nullptr)
        return;
    free(*slot);
    *slot = copy;
}

struct className {
    unsigned bit;
    const char* name;
};
// Three bits carry two names each, as the class parser sets them.
const className kClassNames[] = {
    {0x1, "LC_SCHED"},        {0x2, "LC_EXEC"},          {0x4, "LC_TRACE"},
    {0x8, "LC_COMM"},         {0x10, "LC_XDR"},          {0x20, "LC_CHKPNT"},
    {0x80, "LC_FILE"},        {0x100, "LC_AFS"},         {0x200, "LC_AUTH"},
    {0x400, "LC_HANG"},       {0x800, "LC_MULTI"},       {0x1000, "LC_SIGNAL"},
    {0x2000, "LC_DCE"},       {0x4000, "LC_VOP"},        {0x8000, "LC_SYS"},
    {0x10000, "LC_JLIMIT"},   {0x20000, "LC_FAIR"},      {0x40000, "LC_PREEMPT"},
    {0x80000, "LC_PEND"},     {0x100000, "LC_WEFTD"},    {0x200000, "LC_LOADINDX"},
    {0x4000000, "LC_M_LOG"},  {0x8000000, "LC_PERFM"},   {0x1000000, "LC_MPI"},
    {0x400000, "LC_JGRP"},    {0x10000000, "LC_DLOG"},   {0x20000000, "LC_HPC"},
    {0x800000, "LC_JARRAY"},  {0x10000000, "LC_ADVRSV"}, {0x4000, "LC_MEMORY"},
    {0x4000000, "LC_RESREQ"},
};
}  // namespace

void debugLevelToStr(int level, char** slot) {
    static const char* const names[] = {"LOG_DEBUG", "LOG_DEBUG1", "LOG_DEBUG2", "LOG_DEBUG3"};
    if (level >= 0 && level <= 3)
        replaceSlot(slot, names[level]);
}

void logLevelNumToStr(int number, char** slot) {
    if (number >= 1 && number <= 5)
        replaceSlot(slot, std::to_string(number));
}

void logClassToStr(int mask, char** slot) {
    if (mask < 0)
        return;
    std::string text;
    for (const className& c : kClassNames)
        if (static_cast<unsigned>(mask) & c.bit)
            text += std::string(c.name) + " ";
    replaceSlot(slot, text);
}

// ---- Probes and small helpers ----------------------------------------------------

int portInUse_(unsigned short port) {
    static const char fname[] = "portInUse_";
    struct addrinfo hints;
    memset(&hints, 0, sizeof hints);
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    std::string service = std::to_string(port);
    struct addrinfo* list = nullptr;
    int rc = getaddrinfo(nullptr, service.c_str(), &hints, &list);
    if (rc != 0) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %s.", fname, "getaddrinfo", gai_strerror(rc));
        return -1;
    }
    // Free only when no address is served and at least one refused: a
    // port served on one family is in use even if the other refuses.
    bool refused = false, served = false;
    for (struct addrinfo* a = list; a != nullptr && !served; a = a->ai_next) {
        int s = socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC, a->ai_protocol);
        if (s < 0) {
            nq_logmsg(LOG_DEBUG, "%s: socket failed error=%d", fname, errno);
            continue;
        }
        if (connect(s, a->ai_addr, a->ai_addrlen) == 0) {
            served = true;
        } else if (errno == ECONNREFUSED) {
            nq_logmsg(LOG_DEBUG, "portInUse_: connection refused=%d", errno);
            refused = true;
        } else {
            nq_logmsg(LOG_DEBUG, "%s: connect failed error=%d", fname, errno);
        }
        close(s);
    }
    freeaddrinfo(list);
    if (refused && !served)
        return 0;
    nq_logmsg(LOG_DEBUG, "%s: service port %d is in use or failed to connect", fname, port);
    return 1;
}

int fcloseClear_(FILE** stream) {
    if (stream == nullptr || *stream == nullptr) {
        nqerrno = NQE_NULL_FILE;
        return 0;
    }
    int rc = fclose(*stream);
    *stream = nullptr;
    if (rc != 0)
        nqerrno = NQE_FILE_SYS;
    return rc;
}

int namePrefixMatch_(const char* pattern, const char* name) {
    if (pattern == nullptr || name == nullptr)
        return 0;
    while (*pattern != '\0' && *pattern != '[') {
        if (*pattern == '*')
            return 1;
        if (*name == '\0' || *name == '[' || *name != *pattern)
            return 0;
        pattern++;
        name++;
    }
    return (*name == '\0' || *name == '/' || *name == '[') ? 1 : 0;
}

int wildcardMatch_(const char* pattern, const char* name) {
    if (pattern == nullptr || name == nullptr)
        return 0;
    // Iterative match with one back-track point per '*'.
    const char* star = nullptr;
    const char* resume = nullptr;
    while (*name != '\0') {
        if (*pattern == '*') {
            star = pattern++;
            resume = name;
        } else if (*pattern == *name) {
            pattern++;
            name++;
        } else if (star != nullptr) {
            pattern = star + 1;
            name = ++resume;
        } else {
            return 0;
        }
    }
    while (*pattern == '*')
        pattern++;
    return *pattern == '\0' ? 1 : 0;
}

int wildcardMatchNoBracket_(const char* pattern, const char* name) {
    if (pattern == nullptr || name == nullptr)
        return 0;
    std::string p(pattern, strcspn(pattern, "["));
    std::string n(name, strcspn(name, "["));
    if (p.empty() || n.empty())
        return 0;
    return wildcardMatch_(p.c_str(), n.c_str());
}

int readHiddenInput_(char* buf, int size) {
    if (buf == nullptr || size < 1)
        return -1;
    struct termios saved;
    bool terminal = isatty(STDIN_FILENO) && tcgetattr(STDIN_FILENO, &saved) == 0;
    if (terminal) {
        struct termios quiet = saved;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        if (tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet) != 0)
            terminal = false;
    }
    int c;
    while ((c = fgetc(stdin)) != EOF && isspace(c)) {
    }
    int n = 0;
    while (c != EOF && !isspace(c)) {
        if (n < size - 1)
            buf[n++] = static_cast<char>(c);
        c = fgetc(stdin);
    }
    buf[n] = '\0';
    if (terminal && tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved) != 0)
        printf("\nCan't reset the previous console echo");
    return n > 0 ? 0 : -1;
}

void dynDebugReset_() {
    for (const char* name : {"DYN_DBG_LOGCLASS", "DYN_DBG_LOGCLASSARRAY", "DYN_DBG_LOGLEVEL",
                             "DYN_DBG_LOGDIR", "DYN_DBG_LOGFILENAME"})
        if (getenv(name) != nullptr)
            setEnv_(name, "");
}

char* squeezeName_(const char* text, const char* separators) {
    if (text == nullptr)
        return nullptr;
    const char* seps = separators != nullptr ? separators : "";
    std::string out;
    for (const char* p = text; *p != '\0'; p++)
        if (strchr(seps, *p) == nullptr)
            out += *p;
    if (out.empty())
        return nullptr;
    return strdup(out.c_str());
}

int fitChunk_(int need, int avail, int chunk) {
    if (need < 0 || avail < 1 || chunk < 1)
        return 0;
    if (chunk == 1)
        return 1;
    return static_cast<long long>(chunk) * (avail / chunk) >= need ? 1 : 0;
}

int fitChunkRecords_(int need, int avail, int count, const fitRecord* records) {
    if (records == nullptr || count < 1)
        return 0;
    for (int i = 0; i < count; i++)
        if (fitChunk_(need, avail, records[i].chunk))
            return 1;
    return 0;
}

int daemonPipeBaseName_(char* buf, int size) {
    if (buf == nullptr || size < 1)
        return -1;
    std::string name = "roq";
    const char* id = nqParamValue(NQP_NQX_CLUSTER_ID);
    if (id != nullptr && *id != '\0')
        name += std::string("-") + id;
    if (name.size() >= static_cast<size_t>(size))
        return -1;
    memcpy(buf, name.c_str(), name.size() + 1);
    return 0;
}

// ---- Processor identification ---------------------------------------------------

int cpuidSubLeaf(unsigned leaf, unsigned subLeaf, cpuRegs* regs) {
    pfCpuRegs r;
    pfCpuid(leaf, subLeaf, &r);
    if (regs != nullptr)
        *regs = cpuRegs{r.eax, r.ebx, r.ecx, r.edx};
    return 0;
}

int cpuidLeaf(unsigned leaf, cpuRegs* regs) {
    return cpuidSubLeaf(leaf, 0, regs);
}

// ---- Base64 ---------------------------------------------------------------------

namespace {
const char* const kAlphabet = base64Alphabet_;

int sixBits(char c) {
    const char* p = c != '\0' ? strchr(kAlphabet, c) : nullptr;
    return p != nullptr ? static_cast<int>(p - kAlphabet) : -1;
}

// One group: 1 to 3 bytes into 4 characters (result 4); 4 characters into
// 1 to 3 bytes (result the count, -1 for a character outside the alphabet).
int base64EncodeGroup(const unsigned char* in, int count, char* out) {
    unsigned char b[3] = {0, 0, 0};
    for (int i = 0; i < count && i < 3; i++)
        b[i] = in[i];
    out[0] = kAlphabet[b[0] >> 2];
    out[1] = kAlphabet[((b[0] & 3) << 4) | (b[1] >> 4)];
    out[2] = count > 1 ? kAlphabet[((b[1] & 15) << 2) | (b[2] >> 6)] : '=';
    out[3] = count > 2 ? kAlphabet[b[2] & 63] : '=';
    return 4;
}

int base64DecodeGroup(const char* in, unsigned char* out) {
    int v[4];
    for (int i = 0; i < 2; i++)
        if ((v[i] = sixBits(in[i])) < 0)
            return -1;
    out[0] = static_cast<unsigned char>((v[0] << 2) | (v[1] >> 4));
    if (in[2] == '=')
        return 1;
    if ((v[2] = sixBits(in[2])) < 0)
        return -1;
    out[1] = static_cast<unsigned char>(((v[1] & 15) << 4) | (v[2] >> 2));
    if (in[3] == '=')
        return 2;
    if ((v[3] = sixBits(in[3])) < 0)
        return -1;
    out[2] = static_cast<unsigned char>(((v[2] & 3) << 6) | v[3]);
    return 3;
}
}  // namespace

int base64Encode(const unsigned char* in, int count, char* out) {
    if (in == nullptr || out == nullptr || count < 0)
        return -1;
    int written = 0;
    for (int i = 0; i < count; i += 3)
        written += base64EncodeGroup(in + i, count - i < 3 ? count - i : 3, out + written);
    return written;
}

int base64Decode(const char* in, int count, unsigned char* out) {
    if (in == nullptr || out == nullptr || count < 0)
        return -1;
    int written = 0;
    for (int i = 0; i < count; i += 4) {
        char group[4] = {'=', '=', '=', '='};
        for (int k = 0; k < 4 && i + k < count; k++)
            group[k] = in[i + k];
        int n = base64DecodeGroup(group, out + written);
        if (n < 0)
            return -1;
        written += n;
        if (n < 3)
            break;
    }
    return written;
}
