// Debug output of the requirement module: the outcome of a select on one
// host, and dumps of a parsed requirement.  Nothing here changes a record.
#include <cstdint>
#include <cstdio>
#include <string>

#include "base/roq/place/affinity.h"
#include "base/roq/place/compositereq.h"
#include "base/roq/place/placereq.h"
#include "base/roq/place/resreq.h"
#include "msg/records_shared.h"
#include "util/logger.h"
#include "util/slist.h"
#include "util/tree.h"

void printEvalResult(int result, const char* caller, const char* hostName, const char* text) {
    if (!(logClass & LC_TRACE))
        return;
    const char* host = hostName != nullptr ? hostName : "unknown host";
    const char* req = text != nullptr ? text : "NULL";
    if (result == 1)
        nq_logmsg(LOG_DEBUG3, "%s: the result is TRUE on %s when evaluating res_req: <%s>", caller,
                  host, req);
    else if (result == 0)
        nq_logmsg(LOG_DEBUG3, "%s: the result is FALSE on %s when evaluting res_req: <%s>", caller,
                  host, req);
    else if (result < 0)
        nq_logmsg(LOG_DEBUG2, "%s: %s fails when evaluating res_req: <%s>", caller, host, req);
}

void printResValRusage(int level, const resVal* rv, const sharedInfo* info, const char* label) {
    static const char fname[] = "printResValRusage";
    nq_logmsg(level, "%s: %s", fname, label != nullptr ? label : "rusage");
    if (rv->usageBits == nullptr) {
        nq_logmsg(level, "%s: empty rusage[]", fname);
        return;
    }
    bool any = false;
    for (int w = 0; w <= rv->numRes / 32; w++)
        any = any || rv->usageBits[w] != 0;
    if (!any) {
        nq_logmsg(level, "%s: empty rusage[]", fname);
        return;
    }
    if (rv->numTerms == 0)
        nq_logmsg(level, "%s: duration <%d> decay <%f>", fname, rv->duration,
                  static_cast<double>(rv->decay));
    for (int i = 0; i < info->nRes && i < rv->numRes; i++) {
        if (!((rv->usageBits[i / 32] >> (i % 32)) & 1u))
            continue;
        const char* name = info->resTable[i].name;
        if (rv->numTerms > 0) {
            const int t = rv->termOf != nullptr ? rv->termOf[i] : 0;
            nq_logmsg(level, "%s: %s=%f:duration=%d:decay=%f", fname, name,
                      static_cast<double>(rv->usageValue[i]), rv->termDuration[t],
                      static_cast<double>(rv->termDecay[t]));
        } else {
            nq_logmsg(level, "%s: %s=%f", fname, name, static_cast<double>(rv->usageValue[i]));
        }
        for (int p = 0; p < rv->numPhases; p++) {
            const usagePhase& ph = rv->phases[p];
            for (int k = 0; k < ph.count; k++)
                nq_logmsg(level, "%s: phase %d %s=%f:duration=%d:decay=%f", fname, k + 1,
                          ph.resIndex >= 0 && ph.resIndex < info->nRes
                              ? info->resTable[ph.resIndex].name
                              : "",
                          static_cast<double>(ph.values[k]), ph.durations[k],
                          static_cast<double>(ph.decays[k]));
        }
    }
}

void printResVal(int level, const resVal* rv, const sharedInfo* info, int parts) {
    static const char fname[] = "printResVal";
    if (rv == nullptr)
        return;
    nq_logmsg(level, "%s: minslots <%d> maxslots <%d>", fname, rv->minslots, rv->maxslots);
    if (parts & 0x1)
        nq_logmsg(level, "%s: selectStr <%s>", fname, rv->selectStr ? rv->selectStr : "NULL");
    if (parts & 0x4) {
        std::string s;
        for (int i = 0; i < rv->numSame; i++)
            s += std::string(rv->same[i]) + ":";
        nq_logmsg(level, "%s: same[%.512s]", fname, s.c_str());
    }
    if (parts & 0x10) {
        std::string s;
        for (int i = 0; i < rv->numOrder; i++)
            s += std::to_string(rv->order[i]) + ":";
        nq_logmsg(level, "%s: order[%.512s]", fname, s.c_str());
    }
    if (parts & 0x8)
        nq_logmsg(level, "%s: span numHosts <%d> pTile <%d>", fname, rv->numHosts, rv->pTile);
    if (parts & 0x2) {
        printResValRusage(level, rv, info, "rusage 0:");
        int n = 1;
        sListNode* cur = nullptr;
        if (rv->siblingUsage != nullptr) {
            slistIterInit(rv->siblingUsage, &cur);
            while (void* d = slistIterNext(&cur)) {
                std::string label = "sibling rusage " + std::to_string(n++) + ":";
                printResValRusage(level, static_cast<resVal*>(d), info, label.c_str());
            }
        }
    }
    if ((parts & 0x20) && rv->numCu > 0 && rv->cu != nullptr)
        nq_logmsg(level,
                  "%s: cu typeStr <%s> type <%d> pref <%d> maxcus <%d> options <0x%x> "
                  "min_task_per_cu <%d>",
                  fname, rv->cu[0].typeStr ? rv->cu[0].typeStr : "", rv->cu[0].type, rv->cu[0].pref,
                  rv->cu[0].maxcus, rv->cu[0].options, rv->cu[0].min_task_per_cu);
    if ((parts & 0x40) && rv->affinity != nullptr)
        dumpAffinityResReq(rv->affinity);
}

void dumpAffinityResReq(const affinityReq* req) {
    static const char fname[] = "dumpAffinityResReq";
    if (req == nullptr)
        return;
    static const char* const distNames[] = {"none", "any", "balance", "pack"};
    std::string dist =
        req->distribution >= 0 && req->distribution <= 3 ? distNames[req->distribution] : "none";
    if (req->distribution == 3 && req->packLevel != AFF_NONE)
        dist += std::string("=(") + affinityLevelName(req->packLevel) + "=" +
                std::to_string(req->packAmount) + ")";
    static const char* const memNames[] = {"none", "localonly", "localprefer"};
    const char* mem = req->membind >= 0 && req->membind <= 2 ? memNames[req->membind] : "none";
    std::string scope;
    static const struct {
        unsigned bit;
        const char* name;
    } scopes[] = {{AFF_INTASK, "intask"}, {AFF_INJOB, "injob"}, {AFF_ALLJOBS, "alljobs"}};
    for (const auto& sc : scopes) {
        if (!(req->excScope & sc.bit))
            continue;
        if (!scope.empty())
            scope += " | ";
        scope += sc.name;
    }
    if (scope.empty())
        scope = "none";
    nq_logmsg(LOG_DEBUG2,
              "%s: distribution <%s> cpubind <%s> membind <%s> numsubtask <%d> subtask pu <%s> "
              "same <%s> exclusive pu <%s> exclusive scope <%s> amount <%d>",
              fname, dist.c_str(), affinityLevelName(req->cpubind), mem, req->numSubtask,
              affinityLevelName(req->pu), affinityLevelName(req->same),
              affinityLevelName(req->excPu), scope.c_str(), req->amount);
}

namespace {

unsigned long addressOf(const void* p) {
    return static_cast<unsigned long>(reinterpret_cast<uintptr_t>(p));
}

int childCount(const rtreeNode* node) {
    return node->links.children != nullptr ? node->links.children->numEnts : 0;
}

}  // namespace

void printNewResVal(int level, const nqResVal* req, const sharedInfo* info, int parts) {
    static const char fname[] = "printNewResVal";
    if (req == nullptr) {
        nq_logmsg(level, "Empty ResReq.");
        return;
    }
    if (req->kind & NQRV_SIMPLE) {
        nq_logmsg(level, "%s: Simple ResReq:", fname);
        printResVal(level, static_cast<const resVal*>(req->content), info, parts);
        return;
    }
    nq_logmsg(level, "%s: Advanced ResReq (tree node in pre-order):", fname);
    rtreePrintContext ctx = {level, parts, info};
    // A tree without a root walks nothing.
    treeWalkPreorder(static_cast<treeNode*>(req->content), printRTreeNode_resval, &ctx);
}

void printRTreeNode_resval(treeNode* node, void* arg) {
    static const char fname[] = "printRTreeNode_resval";
    if (node == nullptr || arg == nullptr)
        return;
    const rtreeNode* rn = reinterpret_cast<const rtreeNode*>(node);
    const rtreePrintContext* ctx = static_cast<const rtreePrintContext*>(arg);
    nq_logmsg(ctx->level, "%s: Node type: (%s) Children#: %d Content addr: 0x%lx", fname,
              rtreeTypeName(rn->type), childCount(rn), addressOf(rn->content));
    if (rn->content == nullptr)
        nq_logmsg(ctx->level, "%s: empty tndata", fname);
    else
        printResVal(ctx->level, rn->content, ctx->info, ctx->parts);
}

void rtree_printnode(const rtreeNode* node, const char* label) {
    if (node == nullptr)
        return;
    nq_logmsg(LOG_DEBUG, "%s: %s type %s nchilds %d content 0x%lx", "rtree_printnode",
              label != nullptr ? label : "", rtreeTypeName(node->type), childCount(node),
              addressOf(node->content));
}
