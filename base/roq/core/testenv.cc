// The test seams of testenv.h, read from the daemon's environment.
#include "base/roq/core/testenv.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#ifdef ROQ_TEST_SEAMS
#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/roq/conf/testhooks.h"
#include "base/roq/core/testhooks.h"
#include "base/roq/place/placereq.h"
#include "msg/namecache.h"
#include "util/filerewrite.h"
#endif

namespace {

// The first candidate's pause before it takes over as master.
constexpr int64_t kStartupPauseMs = 6000;

#ifdef ROQ_TEST_SEAMS
// Resolvers that never answer: the thread that asks them waits for good.
[[noreturn]] void neverAnswer() {
    static std::mutex m;
    static std::condition_variable cv;
    std::unique_lock<std::mutex> lock(m);
    for (;;)
        cv.wait(lock);
}
int silentForward(const char*, int, nsAnswer*) {
    neverAnswer();
}
int silentReverse(const struct sockaddr*, char*, size_t) {
    neverAnswer();
}

// A name service of a test's own: the file ROQ_TEST_NAME_SERVICE names,
// read at every question so that a test may change its answers.  Lines:
//   delay MS            every answer comes after MS milliseconds
//   name NAME ADDR...   NAME's addresses (IPv4)
//   addr ADDR NAME      ADDR's name
//   silent              a question the file does not answer never returns
//   silent SUFFIX       a forward question for a name ending in SUFFIX
//                       that the file does not answer never returns
// (else it fails as a name that does not exist).
struct scriptedNames {
    long delayMs = 0;
    bool silent = false;
    bool silentZone = false;     // the name is in a zone that never answers
    std::string answer;          // the name, for a reverse question
    std::vector<in_addr> addrs;  // for a forward one
    bool found = false;
};

// The file as last read, kept while its size and time stamp stand: a
// test's thousand hosts are looked up without a read for each question.
struct scriptedFile {
    std::mutex m;
    struct timespec mtime = {};
    off_t size = -1;
    long delayMs = 0;
    bool silent = false;
    std::vector<std::string> silentZones;                         // lower case
    std::unordered_map<std::string, std::vector<in_addr>> names;  // lower case
    std::unordered_map<std::string, std::string> addrs;
};

void readScriptedFile(scriptedFile& f, const char* path) {
    struct stat st = {};
    if (stat(path, &st) != 0)
        return;
    if (st.st_size == f.size && st.st_mtim.tv_sec == f.mtime.tv_sec &&
        st.st_mtim.tv_nsec == f.mtime.tv_nsec)
        return;
    FILE* in = fopen(path, "r");
    if (in == nullptr)
        return;
    f.size = st.st_size;
    f.mtime = st.st_mtim;
    f.delayMs = 0;
    f.silent = false;
    f.silentZones.clear();
    f.names.clear();
    f.addrs.clear();
    char line[4096];
    while (fgets(line, sizeof line, in) != nullptr) {
        std::vector<std::string> words;
        char* save = nullptr;
        for (char* w = strtok_r(line, " \t\n", &save); w != nullptr;
             w = strtok_r(nullptr, " \t\n", &save))
            words.emplace_back(w);
        if (words.empty())
            continue;
        if (words[0] == "delay" && words.size() == 2) {
            f.delayMs = atol(words[1].c_str());
        } else if (words[0] == "silent" && words.size() == 2) {
            std::string zone = words[1];
            for (char& ch : zone)
                ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            f.silentZones.push_back(zone);
        } else if (words[0] == "silent") {
            f.silent = true;
        } else if (words[0] == "name" && words.size() >= 2) {
            std::string key = words[1];
            for (char& ch : key)
                ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
            if (f.names.count(key) != 0)
                continue;
            std::vector<in_addr>& list = f.names[key];
            for (size_t i = 2; i < words.size(); i++) {
                in_addr a = {};
                if (inet_pton(AF_INET, words[i].c_str(), &a) == 1)
                    list.push_back(a);
            }
        } else if (words[0] == "addr" && words.size() == 3) {
            f.addrs.emplace(words[1], words[2]);
        }
    }
    fclose(in);
}

scriptedNames readScriptedNames(const char* name, const struct sockaddr* addr) {
    static scriptedFile file;
    scriptedNames out;
    const char* path = getenv("ROQ_TEST_NAME_SERVICE");
    if (path == nullptr)
        return out;
    std::lock_guard<std::mutex> lock(file.m);
    readScriptedFile(file, path);
    out.delayMs = file.delayMs;
    out.silent = file.silent;
    if (name != nullptr) {
        std::string key = name;
        for (char& ch : key)
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        auto it = file.names.find(key);
        if (it != file.names.end()) {
            out.found = true;
            out.addrs = it->second;
        }
        for (const std::string& zone : file.silentZones)
            if (key.size() >= zone.size() &&
                key.compare(key.size() - zone.size(), zone.size(), zone) == 0)
                out.silentZone = true;
    } else if (addr != nullptr && addr->sa_family == AF_INET) {
        char want[INET_ADDRSTRLEN] = "";
        inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(addr)->sin_addr, want,
                  sizeof want);
        auto it = file.addrs.find(want);
        if (it != file.addrs.end()) {
            out.found = true;
            out.answer = it->second;
        }
    }
    return out;
}

void scriptedPause(const scriptedNames& s) {
    if (!s.found && (s.silent || s.silentZone))
        neverAnswer();
    if (s.delayMs > 0)
        usleep(static_cast<useconds_t>(s.delayMs * 1000));
}

int scriptedForward(const char* name, int, nsAnswer* out) {
    const scriptedNames s = readScriptedNames(name, nullptr);
    scriptedPause(s);
    if (!s.found || s.addrs.empty())
        return EAI_NONAME;
    out->canonName = name;
    for (const in_addr& a : s.addrs) {
        sockaddr_storage ss = {};
        auto* in = reinterpret_cast<sockaddr_in*>(&ss);
        in->sin_family = AF_INET;
        in->sin_addr = a;
        out->addrs.push_back(ss);
    }
    return 0;
}

int scriptedReverse(const struct sockaddr* addr, char* buf, size_t size) {
    const scriptedNames s = readScriptedNames(nullptr, addr);
    scriptedPause(s);
    if (!s.found || s.answer.empty() || size == 0)
        return EAI_NONAME;
    snprintf(buf, size, "%s", s.answer.c_str());
    return 0;
}
#endif

}  // namespace

// Tests only: ROQ_TEST_START_PAUSE_MS in the daemon's environment, a whole
// number of milliseconds, shortens or lengthens that pause, so that the
// test harness's clusters need not each wait the whole of it.  It is held
// to 100 .. 60000; any other text, or none, gives the real pause.  Built
// into test builds only: an operator's environment must not cut the pause.
int64_t startupPauseMs() {
#ifdef ROQ_TEST_SEAMS
    const char* text = getenv("ROQ_TEST_START_PAUSE_MS");
    if (text == nullptr || *text == '\0')
        return kStartupPauseMs;
    char* end = nullptr;
    errno = 0;
    const long ms = strtol(text, &end, 10);
    if (errno != 0 || end == text || *end != '\0')
        return kStartupPauseMs;
    return std::clamp<int64_t>(ms, 100, 60000);
#else
    return kStartupPauseMs;
#endif
}

#ifdef ROQ_TEST_SEAMS
namespace {

// The whole number the variable holds when it lies in lo..hi.
bool testEnvNumber(const char* name, long lo, long hi, long* value) {
    const char* text = getenv(name);
    if (text == nullptr || *text == '\0')
        return false;
    char* end = nullptr;
    errno = 0;
    *value = strtol(text, &end, 10);
    return errno == 0 && end != text && *end == '\0' && *value >= lo && *value <= hi;
}

}  // namespace
#endif

// Tests only: ROQ_TEST_LOCAL_LOOKUPS in the daemon's environment, a whole
// number from 1 to 20000, is how many local senders a second the turns
// may ask the kernel about (a tenth of it at once), so that a test's
// stream of new sockets is past that allowance on any machine.  Built
// into test builds only.
void takeTestLookupAllowance() {
#ifdef ROQ_TEST_SEAMS
    long perSec = 0;
    if (testEnvNumber("ROQ_TEST_LOCAL_LOOKUPS", 1, 20000, &perSec))
        setLocalTurnLookups_(static_cast<double>(perSec), std::max(1.0, perSec / 10.0));
#endif
}

// Tests only: ROQ_TEST_SELECT_SLICE_HOSTS in the daemon's environment, a
// whole number up to 100000, makes a slice of a select that many hosts
// with no bound of time, so that a test decides what is served between
// two slices by the hosts walked, never by a measured time; 0 judges every
// select whole, as a daemon did before slicing (a bench's comparison).
// Built into test and bench builds only.
void takeTestSelectSlice() {
#ifdef ROQ_TEST_SEAMS
    long hosts = 0;
    if (testEnvNumber("ROQ_TEST_SELECT_SLICE_HOSTS", 0, 100000, &hosts))
        setSelectSlice_(static_cast<int>(hosts), 0);
#endif
}

// Tests only: ROQ_TEST_WRITER_GAP_MS in the daemon's environment, a whole
// number of milliseconds from 1 to 600000, is the least gap between the
// starts of two of the file writer's batches (100 ms otherwise), so that
// a test can hold a request's answer while its batch waits for its turn.
// Built into test builds only.
void takeTestWriterGap() {
#ifdef ROQ_TEST_SEAMS
    long ms = 0;
    if (testEnvNumber("ROQ_TEST_WRITER_GAP_MS", 1, 600000, &ms))
        setFileWriterGapMs_(static_cast<int>(ms));
#endif
}

// Tests only: ROQ_TEST_SILENT_RESOLVER=1 in the daemon's environment puts
// resolvers that never answer in place of the system's, so that a test can
// show that no look-up the daemon makes waits for them on the loop (the
// cluster's hosts file still answers for its names).  Built into test
// builds only.
//
// ROQ_TEST_NAME_SERVICE=FILE: the test's own name service (above).
//
// ROQ_TEST_LOOPBACK_FOREIGN=1: loopback addresses other than 127.0.0.1
// that no host is entered under are another host's, as in the test
// fixtures that stand hosts outside the cluster on them.
void takeTestNameSeams() {
#ifdef ROQ_TEST_SEAMS
    const char* foreign = getenv("ROQ_TEST_LOOPBACK_FOREIGN");
    if (foreign != nullptr && strcmp(foreign, "1") == 0)
        setLoopbackPeersForeign_(true);
    if (getenv("ROQ_TEST_NAME_SERVICE") != nullptr) {
        ns_setResolver_(scriptedForward);
        ns_setReverseResolver_(scriptedReverse);
    }
    const char* text = getenv("ROQ_TEST_SILENT_RESOLVER");
    if (text == nullptr || strcmp(text, "1") != 0)
        return;
    ns_setResolver_(silentForward);
    ns_setReverseResolver_(silentReverse);
#endif
}
