// The host list of one resource instance: host names, host types and models
// and the reserved words "all", "others" and "default".  A host belongs to at
// most one instance of a resource; the parser refuses the others.
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/confsection.h"
#include "base/roq/conf/hosttype.h"
#include "base/roq/conf/resmapsect.h"
#include "base/roq/conf/sharedres.h"
#include "msg/namecache.h"
#include "util/logger.h"

namespace {
int quietResourceMapFlag = 0;
}  // namespace
const int& quietResourceMap = quietResourceMapFlag;

void setQuietResourceMap(int on) {
    quietResourceMapFlag = on;
}

namespace {

std::vector<hostNode*>& hostArray() {
    static std::vector<hostNode*> array;
    return array;
}

bool inAnyInstance(const sharedResource* res, const hostNode* host) {
    return findInstanceOfHost(res, host) != nullptr;
}

bool inArray(const std::vector<hostNode*>& array, int count, const hostNode* host) {
    for (int i = 0; i < count; i++)
        if (array[static_cast<size_t>(i)] == host)
            return true;
    return false;
}

hostNode* serverList() {
    return myClusterPtr ? myClusterPtr->hostList : nullptr;
}

// Every server host into the array (as far as it has room).
int takeAllServers(std::vector<hostNode*>& array) {
    int count = 0;
    for (hostNode* h = serverList(); h != nullptr && count < static_cast<int>(array.size());
         h = h->nextPtr)
        array[static_cast<size_t>(count++)] = h;
    return count;
}

// The host record a word names, or null when the word does not resolve.
// *resolved tells whether it resolved.
hostNode* hostOfWord(const char* word, bool* resolved) {
    char official[1025];
    *resolved = ns_getHostNameByName_(word, official, sizeof official) != nullptr;
    if (!*resolved || myClusterPtr == nullptr)
        return nullptr;
    if (hostNode* h = findServerNodeInCluster(myClusterPtr, official))
        return h;
    return findClientNodeInCluster(myClusterPtr, official);
}

}  // namespace

hostNode** parseHostList4Resource(sharedResource* res, const char* text, const char* resNameArg,
                                  const char* fname, int lineNum, const char* instance, int* count,
                                  int* kind, int typeOrModelFlag, int* typeOrModel) {
    static const char me[] = "parseHostList4Resource";
    int countDummy = 0, kindDummy = 0, typeDummy = 0;
    if (count == nullptr)
        count = &countDummy;
    if (kind == nullptr)
        kind = &kindDummy;
    if (typeOrModel == nullptr)
        typeOrModel = &typeDummy;
    std::vector<hostNode*>& array = hostArray();
    size_t room = numKnownHosts > 0 ? static_cast<size_t>(numKnownHosts) : 1;
    if (array.size() < room)
        array.assign(room, nullptr);
    *count = 0;
    *kind = -1;
    const char* resName = res != nullptr ? res->resourceName : (resNameArg ? resNameArg : "");
    const char* file = fname ? fname : "";
    const char* inst = instance ? instance : "";
    const std::string bracket = std::string("[") + (text ? text : "") + "]";
    const int cap = static_cast<int>(array.size());
    bool hasInstances = res != nullptr && res->nInstances > 0;

    std::istringstream words(text ? text : "");
    std::string w;
    while (words >> w) {
        const char* word = w.c_str();
        if (*kind == 2) {
            nq_logmsg(LOG_ERR,
                      "%s: %s(%d): Other host is specified with reserved word <default> in the "
                      "instance <%s%s> for resource <%s>;ignoring other hosts",
                      me, file, lineNum, inst, bracket.c_str(), resName);
            confCheckResult = -2;
            continue;
        }
        if (strcmp(word, "all") == 0) {
            if (hasInstances) {
                if (!quietResourceMap)
                    nq_logmsg(LOG_ERR,
                              "%s: Shared resource <%s> has more than one instance, reserved word "
                              "<all> can not be specified;ignoring",
                              me, resName);
                continue;
            }
            *count = takeAllServers(array);
            *kind = 1;
            continue;
        }
        if (strcmp(word, "default") == 0) {
            if (hasInstances) {
                nq_logmsg(LOG_ERR,
                          "%s: %s(%d):  Other instances are specified with the instance <%s%s> for "
                          "resource <%s>; ignoring the instance",
                          me, file, lineNum, inst, bracket.c_str(), resName);
                *count = 0;
                return nullptr;
            }
            if (*count > 0)
                nq_logmsg(LOG_ERR,
                          "%s: %s(%d): Other host is specified with reserved word <default> in the "
                          "instance <%s%s> for resource <%s>;ignoring other hosts",
                          me, file, lineNum, inst, bracket.c_str(), resName);
            *count = takeAllServers(array);
            *kind = 2;
            continue;
        }
        if (strcmp(word, "others") == 0) {
            if (*kind != 1)
                for (hostNode* h = serverList(); h != nullptr && *count < cap; h = h->nextPtr)
                    if (!inAnyInstance(res, h) && !inArray(array, *count, h))
                        array[static_cast<size_t>((*count)++)] = h;
            *kind = 1;
            continue;
        }

        bool resolved = false;
        hostNode* host = hostOfWord(word, &resolved);
        if (resolved) {
            if (*kind == 1 || *count >= cap)
                continue;
            if (host == nullptr) {
                nq_logmsg(
                    LOG_ERR, "%s: Host <%s> is not used by cluster <%s>;ignoring", me, word,
                    myClusterPtr && myClusterPtr->clusterName ? myClusterPtr->clusterName : "");
                continue;
            }
            if (inAnyInstance(res, host) || inArray(array, *count, host)) {
                if (!quietResourceMap)
                    nq_logmsg(LOG_ERR,
                              "%s: Host <%s> is defined in more than one instance for resource "
                              "<%s>; ignoring",
                              me, word, resName);
                continue;
            }
            array[static_cast<size_t>((*count)++)] = host;
            continue;
        }

        int type = findHostTypeNo(word);
        int model = type >= 1 ? -1 : findHostModelNo(word);
        if (type >= 1 || model >= 1) {
            if (*kind == 1 || *count >= cap)
                continue;
            bool added = false;
            for (hostNode* h = serverList(); h != nullptr && *count < cap; h = h->nextPtr) {
                if (type >= 1 ? h->hostType != type : h->hostModel != model)
                    continue;
                if (inAnyInstance(res, h) || inArray(array, *count, h))
                    continue;
                array[static_cast<size_t>((*count)++)] = h;
                added = true;
            }
            if (type >= 1 || added)
                *typeOrModel = 1;
            continue;
        }

        nq_logmsg(LOG_ERR, "%s: %s(%d): Invalid hostname <%s>;ignoring the host", me, file, lineNum,
                  word);
        confCheckResult = -2;
    }
    if (typeOrModelFlag)
        *kind = 1;
    return *count > 0 ? array.data() : nullptr;
}

void resetResourceMapSection_() {
    std::vector<hostNode*>().swap(hostArray());
    quietResourceMapFlag = 0;
}
