// The request records a submitter builds: actions, steps, sub-requests,
// requests, and the result record handed back.
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "wmc/provmgr.h"
#include "wmc/wmcutil.h"

namespace {

// A copy; null becomes "".
char* text(const char* s) {
    return strdup(s != nullptr ? s : "");
}

}  // namespace

provAction* wmc_new_prov_action(int opcode, int mtype, const char* templ, int memory, int vcpus,
                                int num, const char* machid, const char* host, int flags,
                                const char* sourcehv, const char* chkpntfilename) {
    auto* a = static_cast<provAction*>(calloc(1, sizeof(provAction)));
    if (a == nullptr)
        return nullptr;
    a->opcode = opcode;
    a->mtype = mtype;
    a->memory = memory;
    a->vcpus = vcpus;
    a->num = num;
    a->flags = flags;
    a->templ = text(templ);
    a->machid = text(machid);
    a->host = text(host);
    a->sourcehv = text(sourcehv);
    a->chkpntfilename = text(chkpntfilename);
    if (!a->templ || !a->machid || !a->host || !a->sourcehv || !a->chkpntfilename) {
        wmc_free_prov_action(a);
        return nullptr;
    }
    return a;
}

provAction* wmc_new_prov_action_basic(int opcode, int mtype, const char* templ, int memory,
                                      int vcpus, int num, const char* machid, const char* host,
                                      int flags) {
    return wmc_new_prov_action(opcode, mtype, templ, memory, vcpus, num, machid, host, flags, "",
                               "");
}

provAction* wmc_new_restartvm_action(const char* machid, const char* host,
                                     const char* chkpntfilename) {
    return wmc_new_prov_action(PROV_REQ_RESTARTVM, 4, "", 0, 0, 1, machid, host, 0, "",
                               chkpntfilename);
}

provAction* wmc_new_savevm_action(const char* machid, const char* host) {
    return wmc_new_prov_action(PROV_REQ_SAVEVM, 4, "", 0, 0, 1, machid, host, 0, "", "");
}

provAction* wmc_new_restorevm_action(const char* machid, const char* host) {
    return wmc_new_prov_action(PROV_REQ_RESTOREVM, 4, "", 0, 0, 1, machid, host, 0, "", "");
}

provAction* wmc_new_poweroff_action(const char* machid, const char* host) {
    return wmc_new_prov_action(PROV_REQ_POWEROFF, 4, "", 0, 0, 1, machid, host, 0, "", "");
}

int wmc_copy_prov_action(const provAction* src, provAction** out) {
    if (src == nullptr || out == nullptr)
        return -1;
    provAction* a =
        wmc_new_prov_action_basic(src->opcode, src->mtype, src->templ, src->memory, src->vcpus,
                                  src->num, src->machid, src->host, src->flags);
    if (a == nullptr)
        return -1;
    *out = a;
    return 0;
}

void wmc_free_prov_action(provAction* a) {
    if (a == nullptr)
        return;
    free(a->templ);
    free(a->machid);
    free(a->host);
    free(a->sourcehv);
    free(a->chkpntfilename);
    free(a);
}

int wmc_action_to_str(const provAction* a, char* buffer, size_t size) {
    if (a == nullptr || buffer == nullptr || size == 0)
        return -1;
    auto s = [](const char* p) { return p != nullptr ? p : ""; };
    snprintf(buffer, size,
             "opcode=%d:mtype=%d:num=%d:template=%s:host=%s:memory=%d:vcpus=%d:machid=%s:flags=%d:"
             "sourcehv=%s:chkpntfilename=%s:",
             a->opcode, a->mtype, a->num, s(a->templ), s(a->host), a->memory, a->vcpus,
             s(a->machid), a->flags, s(a->sourcehv), s(a->chkpntfilename));
    return 0;
}

provStep* wmc_create_prov_step() {
    auto* st = static_cast<provStep*>(calloc(1, sizeof(provStep)));
    if (st == nullptr || (st->actions = slistCreate()) == nullptr) {
        free(st);
        wmc_log(LOG_ERR, "%s: failed to create provision step object", __func__);
        return nullptr;
    }
    return st;
}

int wmc_add_action_to_step(provStep* step, provAction* action) {
    if (step == nullptr || action == nullptr)
        return -1;
    if (step->actions == nullptr && (step->actions = slistCreate()) == nullptr)
        return -1;
    return slistPush(step->actions, action);
}

void wmc_free_prov_step(provStep* step) {
    if (step == nullptr)
        return;
    if (step->actions != nullptr) {
        void* d;
        while ((d = slistPop(step->actions)) != nullptr)
            wmc_free_prov_action(static_cast<provAction*>(d));
        slistDestroy(step->actions);
    }
    free(step);
}

provSubRequest* wmc_create_prov_subrequest() {
    auto* sub = static_cast<provSubRequest*>(calloc(1, sizeof(provSubRequest)));
    if (sub == nullptr || (sub->steps = listCreate("provision request steps")) == nullptr) {
        free(sub);
        return nullptr;
    }
    return sub;
}

void wmc_add_step_to_subrequest(provSubRequest* sub, provStep* step, int atBack) {
    if (sub == nullptr || step == nullptr)
        return;
    if (sub->steps == nullptr && (sub->steps = listCreate("provision step list")) == nullptr)
        return;
    if (atBack)
        listInsertEntryAtBack(sub->steps, step);
    else
        listInsertEntryAtFront(sub->steps, step);
}

void wmc_free_prov_subrequest(provSubRequest* sub) {
    if (sub == nullptr)
        return;
    if (sub->steps != nullptr)
        listDestroy(sub->steps, [](void* p) { wmc_free_prov_step(static_cast<provStep*>(p)); });
    free(sub);
}

provRequest* wmc_create_prov_request(const char* who, const char* hint, const char* workinfo,
                                     sList* subreqs) {
    if (who == nullptr)
        return nullptr;
    auto* r = static_cast<provRequest*>(calloc(1, sizeof(provRequest)));
    if (r == nullptr || (r->who = strdup(who)) == nullptr ||
        (hint != nullptr && (r->hint = strdup(hint)) == nullptr) ||
        (workinfo != nullptr && (r->workinfo = strdup(workinfo)) == nullptr)) {
        if (r != nullptr) {
            free(r->who);
            free(r->hint);
            free(r);
        }
        wmc_log(LOG_ERR, "%s: failed to create provision request object", __func__);
        return nullptr;
    }
    r->subreqs = subreqs;
    return r;
}

void wmc_add_subrequest_to_request(provRequest* req, provSubRequest* sub) {
    if (req == nullptr || sub == nullptr)
        return;
    if (req->subreqs == nullptr && (req->subreqs = slistCreate()) == nullptr)
        return;
    slistPush(req->subreqs, sub);
}

void wmc_free_prov_request(provRequest* req) {
    if (req == nullptr)
        return;
    free(req->who);
    free(req->hint);
    free(req->workinfo);
    if (req->subreqs != nullptr) {
        void* d;
        while ((d = slistPop(req->subreqs)) != nullptr)
            wmc_free_prov_subrequest(static_cast<provSubRequest*>(d));
        slistDestroy(req->subreqs);
    }
    free(req);
}

int wmc_get_request_opcode(const provRequest* req) {
    if (req == nullptr || req->subreqs == nullptr)
        return -1;
    for (sListNode* n = req->subreqs->first; n != nullptr; n = n->next) {
        auto* sub = static_cast<provSubRequest*>(n->datum);
        if (sub->steps == nullptr || sub->steps->numEnts == 0)
            continue;
        auto* last = static_cast<provStep*>(listGetBackEntry(sub->steps));
        auto* first = last->actions != nullptr ? static_cast<provAction*>(slistFirst(last->actions))
                                               : nullptr;
        return first != nullptr ? first->opcode : -1;
    }
    return -1;
}

void wmc_free_provresult(provResult* r) {
    if (r == nullptr)
        return;
    free(r->reqId);
    free(r->workinfo);
    free(r->errMessage);
    wmc_strlist_free(r->hostEntries);
    for (int i = 0; r->hosts != nullptr && i < r->nHosts; i++)
        free(r->hosts[i]);
    free(r->hosts);
    r->reqId = r->workinfo = r->errMessage = nullptr;
    r->hostEntries = nullptr;
    r->hosts = nullptr;
    r->nHosts = 0;
}

int wmc_copy_provresult(provResult* dest, const provResult* src) {
    if (dest == nullptr || src == nullptr)
        return -1;
    if (src->reqId != nullptr && src->reqId[0] != '\0')
        dest->reqId = strdup(src->reqId);
    if (src->errMessage != nullptr && src->errMessage[0] != '\0')
        dest->errMessage = strdup(src->errMessage);
    dest->prstate = src->prstate;
    dest->workinfo = wmc_strdup(src->workinfo);
    dest->finished = src->finished;
    dest->errcode = src->errcode;
    if (src->hostEntries != nullptr) {
        dest->hostEntries = slistCreate();
        for (sListNode* n = src->hostEntries->first; dest->hostEntries && n; n = n->next) {
            char* e = strdup(static_cast<char*>(n->datum));
            if (e != nullptr)
                slistPush(dest->hostEntries, e);
        }
    }
    return 0;
}
