// Finding the local cluster: the Host sections of every cluster file are
// searched for the local host.  All files are read to the end, so that a
// host listed by two clusters is reported; messages about files that turn
// out not to be the local cluster's are kept quiet once it is found.
#include <netdb.h>
#include <strings.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/clusterfile.h"
#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/confsection.h"
#include "base/roq/conf/exit.h"
#include "base/roq/conf/hostsect.h"
#include "base/roq/conf/keytable.h"
#include "base/roq/conf/sharedfile.h"
#include "msg/namecache.h"
#include "util/condensed.h"
#include "util/confread.h"
#include "util/logger.h"

char* myClusterName = nullptr;

namespace {

const char kReader[] = "setMyClusterName()";

struct searchState {
    const char* me;    // the local host's official name
    bool found;        // the local cluster is known
    std::string kind;  // "nqx" or "zeb" of the file being read
    std::string path;  // the file being read
    const char* cluster;
    bool hostSection = false;        // the file being read has a Host section
    std::string otherSections;       // the names of its other sections
    std::vector<std::string> notes;  // what each file looked at said
};

// A message that only counts while the local cluster is unknown.
#define IF_NOT_FOUND(st, ...)                \
    do {                                     \
        if (!(st).found) {                   \
            nq_logmsg(LOG_ERR, __VA_ARGS__); \
            confCheckResult = -2;            \
        }                                    \
    } while (0)

// The official name of a configured name, or "" when it does not resolve.
std::string officialName(const char* name) {
    char buf[NI_MAXHOST];
    return ns_getHostNameByName_(name, buf, sizeof buf) ? std::string(buf) : std::string();
}

// 1 when the HOSTNAME value names the local host, 0 when not, -1 when it is
// a condensed name that does not expand.
int namesLocalHost(searchState& st, const char* value, int lineNum) {
    if (strchr(value, '[') == nullptr) {
        std::string off = officialName(value);
        if (off.empty()) {
            IF_NOT_FOUND(st, "%s: %s(%d): Invalid hostname %s in section host, host ignored",
                         kReader, st.path.c_str(), lineNum, value);
            return 0;
        }
        return hostNameMatch_(off.c_str(), st.me) ? 1 : 0;
    }
    int count = 0, code = 0;
    char** names = expandCondensedNames(value, &count, INT_MAX, &code);
    if (names == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s(%d): Invalid hostname %s in section host, host ignored", kReader,
                  st.path.c_str(), lineNum, value);
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "%s: expand %s failed, result=%d", kReader, value, code);
        confCheckResult = -2;
        return -1;
    }
    int match = 0;
    for (int i = 0; i < count; i++) {
        if (!match) {
            std::string off = officialName(names[i]);
            if (off.empty())
                IF_NOT_FOUND(st, "%s: %s(%d): Invalid hostname %s in section host, host ignored",
                             kReader, st.path.c_str(), lineNum, names[i]);
            else if (hostNameMatch_(off.c_str(), st.me))
                match = 1;
        }
        free(names[i]);
    }
    free(names);
    return match;
}

void noteMatch(searchState& st, int lineNum) {
    if (!st.found) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "setMyClusterName: local host %s belongs to cluster %s", st.me,
                      st.cluster);
        char* copy = strdup(st.cluster);
        if (copy == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", kReader, "malloc");
            ExitOnLogoff("setMyClusterName");
        }
        free(myClusterName);
        myClusterName = copy;
        st.found = true;
        return;
    }
    nq_logmsg(LOG_ERR,
              "%s: %s(%d): local host %s defined in more than one cluster file. Previous "
              "definition was in %s.cluster.%s, ignoring current definition",
              kReader, st.path.c_str(), lineNum, st.me, st.kind.c_str(), myClusterName);
    confCheckResult = -2;
}

// Reads one Host section after its Begin line.  false at the end of the
// file.  A section that names the local host is left after the match.
bool searchHostSection(FILE* fp, int* lineNum, searchState& st) {
    char* line = readNonBlankLine_(fp, lineNum, 1);
    if (line == nullptr) {
        IF_NOT_FOUND(st, "%s: %s(%d): Premature EOF in section %s", kReader, st.path.c_str(),
                     *lineNum, "host");
        return false;
    }
    if (atSectionEnd(line, st.path.c_str(), lineNum, "host"))
        return true;
    if (strchr(line, '=') != nullptr) {
        IF_NOT_FOUND(st,
                     "%s: %s(%d): horizontal host section not implemented yet, use vertical "
                     "format: section ignored",
                     kReader, st.path.c_str(), *lineNum);
        return true;
    }
    confKey* keys = hostSectionKeys();
    if (keys == nullptr)
        return true;
    if (matchKeywordLine(keys, line, 0) != 1) {
        IF_NOT_FOUND(st, "%s: %s(%d): keyword line format error for section Host, section ignored",
                     kReader, st.path.c_str(), *lineNum);
        return true;
    }
    int nameKey = keyIndex(keys, "HOSTNAME");
    if (nameKey < 0 || keys[nameKey].position < 0) {
        IF_NOT_FOUND(st, "%s: %s(%d): key HOSTNAME_ is missing in section host, section ignored",
                     kReader, st.path.c_str(), *lineNum);
        return true;
    }
    while ((line = readNonBlankLine_(fp, lineNum, 1)) != nullptr) {
        if (atSectionEnd(line, st.path.c_str(), lineNum, "host"))
            return true;
        if (fillColumnValues(keys, line) < 0) {
            IF_NOT_FOUND(st,
                         "%s: %s(%d): values do not match keys for section Host, record ignored",
                         kReader, st.path.c_str(), *lineNum);
            continue;
        }
        std::string value = keys[nameKey].value ? keys[nameKey].value : "";
        freeKeyListValues(keys);
        if (namesLocalHost(st, value.c_str(), *lineNum) == 1) {
            noteMatch(st, *lineNum);
            return true;
        }
    }
    return false;
}

void searchFile(FILE* fp, searchState& st) {
    int lineNum = 0;
    for (char* rest; (rest = nextBeginLine(fp, &lineNum)) != nullptr;) {
        char* name = readNextWord_(&rest);
        if (name == nullptr) {
            IF_NOT_FOUND(st, "%s: %s(%d): Section name expected after Begin; section ignored.",
                         kReader, st.path.c_str(), lineNum);
            continue;
        }
        if (strcasecmp(name, "host") == 0) {
            st.hostSection = true;
            if (!searchHostSection(fp, &lineNum, st))
                break;
        } else if (st.otherSections.size() < 200) {
            st.otherSections += std::string(st.otherSections.empty() ? "" : ", ") + name + "(" +
                                std::to_string(lineNum) + ")";
        }
    }
    if (!st.found && (logClass & LC_TRACE))
        nq_logmsg(LOG_DEBUG, "setMyClusterName: Local host %s not defined in cluster file %s",
                  st.me, st.path.c_str());
}

}  // namespace

void setMyClusterName() {
    const char* me = nq_getmyhostname2();
    if (me == nullptr)
        ExitOnLogoff("setMyClusterName/nq_getmyhostname2 failed");
    std::string mine = me;
    searchState st = {mine.c_str(), false, "", "", nullptr, false, "", {}};
    for (clusterNode* c = clusterNodeList; c != nullptr; c = c->nextPtr) {
        if (logClass & LC_TRACE)
            nq_logmsg(LOG_DEBUG, "setMyClusterName: searching cluster files ...");
        char path[PATH_MAX], kind[5] = "";
        FILE* fp = openClusterFile(c->clusterName, path, kind);
        if (fp == nullptr) {
            if (!st.found && serversColumnSeen == 0)
                nq_logmsg(LOG_ERR, "%s: Cannot open '%s' %m.", kReader, path);
            st.notes.push_back(std::string(path) + " of cluster " +
                               (c->clusterName ? c->clusterName : "") + " cannot be opened (" +
                               strerror(errno) + ")");
            continue;
        }
        st.kind = kind;
        st.path = path;
        st.cluster = c->clusterName;
        st.hostSection = false;
        st.otherSections.clear();
        searchFile(fp, st);
        fclose(fp);
        if (!st.found)
            st.notes.push_back(st.path +
                               (st.hostSection
                                    ? " lists no such host in its Host sections"
                                    : " has no Host section" +
                                          (st.otherSections.empty()
                                               ? std::string()
                                               : " (its sections: " + st.otherSections + ")")));
    }
    if (!st.found) {
        nq_logmsg(LOG_ERR, "%s: unable to find the cluster file containing local host %s", kReader,
                  mine.c_str());
        // Which files were looked at, and what each lacked: a missing
        // file, a cluster name spelt another way, a misspelt section.
        if (st.notes.empty())
            nq_logmsg(LOG_ERR,
                      "%s: the shared file names no cluster, so no cluster file was looked at",
                      kReader);
        for (const std::string& note : st.notes)
            nq_logmsg(LOG_ERR, "%s: %s", kReader, note.c_str());
        ExitOnLogoff("setMyClusterName");
    }
}
