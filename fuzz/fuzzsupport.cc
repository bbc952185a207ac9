// Helpers of the fuzz targets.  See fuzzsupport.h.
#include "fuzz/fuzzsupport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "base/roq/conf/admins.h"
#include "base/roq/conf/clstedit.h"
#include "base/roq/conf/clusterfile.h"
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/dynhost.h"
#include "base/roq/conf/hostcache.h"
#include "base/roq/conf/hosttype.h"
#include "base/roq/conf/loadindex.h"
#include "base/roq/conf/paramsection.h"
#include "base/roq/conf/resmapsect.h"
#include "base/roq/conf/restable.h"
#include "base/roq/conf/sharedfile.h"
#include "base/roq/conf/sharedres.h"
#include "base/roq/place/tcleval.h"
#include "msg/auth.h"
#include "msg/framing.h"
#include "msg/namecache.h"
#include "msg/nsreverse.h"
#include "msg/rec_conf.h"
#include "msg/rec_place.h"
#include "msg/records_cluster.h"
#include "msg/records_resource.h"
#include "msg/xdrutil.h"
#include "util/condensed.h"
#include "util/params.h"

namespace fuzz {

namespace {

std::string makeDir() {
    const char* base = getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/roqfuzz.XXXXXX";
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (mkdtemp(buf.data()) == nullptr)
        abort();
    return buf.data();
}

void removeDir() {
    std::string cmd = "rm -rf '" + privateDir() + "'";
    (void)!system(cmd.c_str());
}

}  // namespace

const std::string& privateDir() {
    static const std::string dir = [] {
        std::string d = makeDir();
        return d;
    }();
    static const bool registered = atexit(removeDir) == 0;
    (void)registered;
    return dir;
}

std::string writeFile(const std::string& name, const std::string& content) {
    std::string path = privateDir() + "/" + name;
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        abort();
    size_t done = 0;
    while (done < content.size()) {
        ssize_t n = write(fd, content.data() + done, content.size() - done);
        if (n <= 0)
            abort();
        done += static_cast<size_t>(n);
    }
    close(fd);
    return path;
}

ZEBHeader peerHeader(int version) {
    ZEBHeader h;
    initZEBHeader_(&h);
    h.version = static_cast<decltype(h.version)>(version);
    return h;
}

}  // namespace fuzz

namespace fuzz {

namespace {

struct Cursor {
    const uint8_t* data;
    size_t left;
};

int readFromCursor(intptr_t handle, char* buf, int count) {
    auto* c = reinterpret_cast<Cursor*>(handle);
    if (count < 0)
        return -1;
    size_t n = std::min(c->left, static_cast<size_t>(count));
    memcpy(buf, c->data, n);
    c->data += n;
    c->left -= n;
    return static_cast<int>(n);
}

template <typename T>
void readBody(Cursor* c, char* buf, size_t bufSize, ZEBHeader* hdr, xdrRecordFn coder,
              bool withAuth) {
    std::unique_ptr<T> body(new T);
    memset(static_cast<void*>(body.get()), 0, sizeof(T));
    nqxAuth auth;
    memset(&auth, 0, sizeof auth);
    XDR x;
    xdrmem_create(&x, buf, static_cast<u_int>(bufSize), XDR_DECODE);
    int rc = readDecodeMsg_(reinterpret_cast<intptr_t>(c), buf, hdr, readFromCursor, &x, body.get(),
                            coder, withAuth ? &auth : nullptr);
    xdr_destroy(&x);
    if (rc == 0) {
        runXdrFree_(coder, body.get(), hdr);
        free(auth.cred);
    }
}

}  // namespace

void readMessage(const uint8_t* data, size_t size) {
    Cursor c{data, size};
    std::vector<char> buf(8192);
    ZEBHeader hdr;
    initZEBHeader_(&hdr);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_DECODE);
    int rc = readDecodeHdr_(reinterpret_cast<intptr_t>(&c), buf.data(), readFromCursor, &x, &hdr);
    xdr_destroy(&x);
    if (rc != 0)
        return;
    // Requests that carry an authentication block and those that do not.
    switch (static_cast<unsigned>(hdr.opCode) % 6) {
        case 0:
            readBody<roqLockReq>(&c, buf.data(), buf.size(), &hdr, xdrCoder_<&xdr_roqLockReq>,
                                 true);
            break;
        case 1:
            readBody<debugReq>(&c, buf.data(), buf.size(), &hdr, xdrCoder_<&xdr_debugReq>, true);
            break;
        case 2:
            readBody<masterInfo>(&c, buf.data(), buf.size(), &hdr, xdrCoder_<&xdr_masterInfo>,
                                 false);
            break;
        case 3:
            readBody<decisionReq>(&c, buf.data(), buf.size(), &hdr, xdrCoder_<&xdr_decisionReq>,
                                  false);
            break;
        case 4:
            readBody<resourceInfoReq>(&c, buf.data(), buf.size(), &hdr,
                                      xdrCoder_<&xdr_resourceInfoReq>, true);
            break;
        default:
            readBody<passwdReq>(&c, buf.data(), buf.size(), &hdr, xdrCoder_<&xdr_passwdReq>, true);
            break;
    }
}

}  // namespace fuzz

namespace fuzz {

namespace {

// The names a word of several bracket groups expands to: the product of
// what each group counts (0 when none counts).  The reader checks the
// whole word's syntax; this only bounds its size.
int64_t groupProduct(const std::string& word) {
    int64_t product = 1;
    bool any = false;
    size_t at = 0;
    for (size_t open; (open = word.find('[', at)) != std::string::npos;) {
        const size_t close = word.find(']', open);
        if (close == std::string::npos)
            break;
        const std::string one = "h" + word.substr(open, close - open + 1);
        int code = 0;
        const int64_t n = countCondensedNames(one.c_str(), &code);
        if (n > 0) {
            any = true;
            if (__builtin_mul_overflow(product, n, &product))
                product = INT64_MAX;
        }
        at = close + 1;
    }
    return any ? product : 0;
}

}  // namespace

bool manyHostNames(const std::string& text, int64_t perWordMax) {
    return hostNameCount(text, perWordMax) > 8192;
}

int64_t hostNameCount(const std::string& text, int64_t perWordMax) {
    int64_t total = 0;
    size_t i = 0;
    while (i < text.size()) {
        const size_t end = text.find_first_of(" \t\r\n()", i);
        const std::string word = text.substr(i, end == std::string::npos ? end : end - i);
        i = end == std::string::npos ? text.size() : end + 1;
        if (word.find('[') == std::string::npos)
            continue;
        int code = 0;
        const int64_t n = std::max(countCondensedNames(word.c_str(), &code), groupProduct(word));
        if (n > perWordMax)
            continue;
        if (n > 0 && __builtin_add_overflow(total, n, &total))
            return INT64_MAX;
    }
    return total;
}

namespace {

int scriptedResolver(const char* name, int family, nsAnswer* out) {
    static const char* const names[] = {"hosta", "hostb"};
    if (family != AF_INET && family != AF_UNSPEC)
        return EAI_NONAME;
    for (int i = 0; i < 2; i++) {
        if (strcasecmp(name, names[i]) != 0)
            continue;
        out->canonName = names[i];
        struct sockaddr_storage ss = {};
        auto* sin = reinterpret_cast<struct sockaddr_in*>(&ss);
        sin->sin_family = AF_INET;
        sin->sin_addr.s_addr = htonl(0x0a000001u + static_cast<uint32_t>(i));
        out->addrs.push_back(ss);
        return 0;
    }
    return EAI_NONAME;
}

int noReverse(const struct sockaddr*, char*, size_t) {
    return EAI_NONAME;
}

void setNqParam(int row, const char* value) {
    free(nqParams[row].value);
    nqParams[row].value = value ? strdup(value) : nullptr;
}

}  // namespace

void confStart() {
    ns_setResolver_(scriptedResolver);
    ns_setReverseResolver_(noReverse);
    setNqParam(NQP_NQX_CONFDIR, privateDir().c_str());
    setNqParam(NQP_ZEB_WORKDIR, privateDir().c_str());
    mkdir((privateDir() + "/roq").c_str(), 0700);
    initLiStruct();
    initResTable();
}

void confReset() {
    resetHostCache_();
    resetClusterFile_();
    resetDynamicHosts_();
    resetDynamicHostAddrRange_();
    resetResourceMapSection_();
    resetAdmins_();
    resetParamSection_();
    resetClusterRecs_();
    resetSharedResources_();
    resetSharedFile_();
    resetResTable_();
    resetHostTypes_();
    resetLiTable_();
    ns_resetCache_();
    confStart();
}

int readSharedOfC1() {
    writeFile("nqx.shared",
              "Begin HostType\nTYPENAME\nNTX64\nLINUX\nEnd HostType\n"
              "Begin HostModel\nMODELNAME CPUFACTOR ARCHITECTURE\n"
              "X64 60 (EM64T_2400_IntelRXeon)\nPC 10 (x86_PC)\nEnd HostModel\n"
              "Begin Resource\nRESOURCENAME TYPE INTERVAL INCREASING DESCRIPTION\n"
              "linux Boolean - - (Linux)\nfs Boolean - - (File server)\n"
              "End Resource\n"
              "Begin Cluster\nCLUSTERNAME SERVERS\nc1 (hosta)\nEnd Cluster\n");
    int rc = readShared();
    if (rc != 0)
        return rc;
    reCheckRes();
    setMyClusterForTest_(findClusterByName(clusterNodeList, "c1"));
    free(myClusterName);
    myClusterName = strdup("c1");
    return myClusterPtr != nullptr ? 0 : -1;
}

tclNqInfo* selectEvalInfo() {
    static const char* const kIndices[] = {"r15s", "r1m", "r15m", "ut",  "pg", "io",
                                           "ls",   "it",  "tmp",  "swp", "mem"};
    // After the plain ones, names Tcl's expression lexer reads as operators
    // ("in" and "_use", "eq" and 9, "ne" and "_x", Inf and "eq") or as its
    // own function (rand), and a string resource whose name only a command
    // word carries (ni_s).
    static const char* const kResources[] = {"lic", "scratch", "linux", "os",   "in_use",
                                             "eq9", "ne_x",    "infeq", "rand", "ni_s"};
    const int n = static_cast<int>(sizeof kResources / sizeof kResources[0]);
    tclNqInfo* info = static_cast<tclNqInfo*>(calloc(1, sizeof(tclNqInfo)));
    info->numIndx = 11;
    info->indexNames = static_cast<char**>(calloc(12, sizeof(char*)));
    for (int i = 0; i < 11; i++)
        info->indexNames[i] = strdup(kIndices[i]);
    info->numRes = n;
    info->resName = static_cast<char**>(calloc(static_cast<size_t>(n) + 1, sizeof(char*)));
    for (int i = 0; i < n; i++)
        info->resName[i] = strdup(kResources[i]);
    info->numericResBitMaps = static_cast<int32_t*>(calloc(1, sizeof(int32_t)));
    info->stringResBitMaps = static_cast<int32_t*>(calloc(1, sizeof(int32_t)));
    info->numericResBitMaps[0] = 1 | 32 | 128;  // lic, eq9, infeq
    info->stringResBitMaps[0] = 2 | 8 | 512;    // scratch, os, ni_s
    return info;
}

}  // namespace fuzz
