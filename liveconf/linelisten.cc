// The line lists of the configuration mirror.  The lines are kept exactly
// as the reader delivered them; their order is the file's order.
#include "liveconf/linelisten.h"

#include <map>

#include "util/logger.h"

namespace {
struct lineList {
    std::string name;
    std::vector<licLine> lines;
};
struct mirrorState {
    std::map<int, lineList> lists;
    int persistDisabled = 0;
};
mirrorState& state() {
    static mirrorState s;
    return s;
}
}  // namespace

int LiC_registerLineList(int id, const char* name) {
    lineList& list = state().lists[id];
    list.name = name ? name : "";
    list.lines.clear();
    return 0;
}

int LiC_lineListenerFunc(int id, const char* line, int flag) {
    if (line == nullptr)
        return -1;
    if (logClass2[LC2_LIVECONF])
        nq_logmsg(LOG_DEBUG3, "%s: Flag:<%d> Line:<%s>", "LiC_lineListenerFunc", flag, line);
    auto it = state().lists.find(id);
    if (it == state().lists.end())
        return 0;
    it->second.lines.push_back({line, flag});
    return 0;
}

void LiC_disablePersist() {
    state().persistDisabled = 1;
    if (logClass2[LC2_LIVECONF])
        nq_logmsg(LOG_DEBUG, "%s: persistence is disabled.", "LiC_disablePersist");
}

int LiC_persistEnabled() {
    return state().persistDisabled ? 0 : 1;
}

std::vector<licLine> LiC_lineListLines_(int id) {
    auto it = state().lists.find(id);
    return it == state().lists.end() ? std::vector<licLine>() : it->second.lines;
}

void LiC_resetLineLists_() {
    state().lists.clear();
    state().persistDisabled = 0;
}
