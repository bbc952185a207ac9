// The text form of a request's sub-requests: "[" sub-request "]" groups of
// steps ended by "," holding actions ended by ";", each action key=value
// tokens ended by ":".  Values are neither quoted nor escaped.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/strutil.h"
#include "wmc/provmgr.h"
#include "wmc/wmcutil.h"

namespace {

// One action's text, as long as it needs to be.
std::string actionText(const provAction* a) {
    std::string buf(4096, '\0');
    for (;;) {
        auto s = [](const char* p) { return p != nullptr ? p : ""; };
        int len = snprintf(&buf[0], buf.size(),
                           "opcode=%d:mtype=%d:num=%d:template=%s:host=%s:memory=%d:vcpus=%d:"
                           "machid=%s:flags=%d:sourcehv=%s:chkpntfilename=%s:",
                           a->opcode, a->mtype, a->num, s(a->templ), s(a->host), a->memory,
                           a->vcpus, s(a->machid), a->flags, s(a->sourcehv), s(a->chkpntfilename));
        if (len < 0)
            return "";
        if (static_cast<size_t>(len) < buf.size()) {
            buf.resize(static_cast<size_t>(len));
            return buf;
        }
        buf.assign(static_cast<size_t>(len) + 1, '\0');
    }
}

void freeSubList(sList* list) {
    if (list == nullptr)
        return;
    void* d;
    while ((d = slistPop(list)) != nullptr)
        wmc_free_prov_subrequest(static_cast<provSubRequest*>(d));
    slistDestroy(list);
}

}  // namespace

char* wmc_strtok_r(char* text, const char* sep, char** save) {
    if (sep == nullptr || save == nullptr || (text == nullptr && *save == nullptr))
        return nullptr;
    char* start = *save != nullptr ? *save : text;
    if (start[0] == '\0') {
        *save = nullptr;
        return nullptr;
    }
    char* found = sep[0] != '\0' ? strstr(start, sep) : nullptr;
    if (found != nullptr) {
        size_t n = strlen(sep);
        memset(found, '\0', n);
        *save = found + n;
    } else {
        *save = nullptr;
    }
    return start;
}

char* wmc_prov_request_to_str(const sList* subreqs) {
    if (subreqs == nullptr || subreqs->count == 0)
        return nullptr;
    char* result = nullptr;
    for (sListNode* n = subreqs->first; n != nullptr; n = n->next) {
        auto* sub = static_cast<provSubRequest*>(n->datum);
        if (sub == nullptr || sub->steps == nullptr || sub->steps->numEnts == 0)
            continue;
        std::string text;
        auto* head = listRing(sub->steps);
        for (listEntry* e = head->forw; e != head; e = e->forw) {
            auto* st = reinterpret_cast<provStep*>(e);
            for (sListNode* a = st->actions != nullptr ? st->actions->first : nullptr; a;
                 a = a->next)
                text += actionText(static_cast<provAction*>(a->datum)) + ";";
            text += ",";
        }
        if (text.empty())
            continue;
        result = wmc_strappend(result, "[");
        result = wmc_strappend(result, text.c_str());
        result = wmc_strappend(result, "]");
    }
    return result;
}

sList* wmc_prov_request_from_str(const char* text) {
    if (wmc_empty(text))
        return nullptr;
    char* copy = strdup(text);
    sList* list = slistCreate();
    if (copy == nullptr || list == nullptr) {
        free(copy);
        wmc_list_free(list);
        return nullptr;
    }
    char* pos = copy;
    for (;;) {
        char* open = mbStrchr_(pos, '[');
        if (open == nullptr)
            break;
        char* close = mbStrchr_(open + 1, ']');
        if (close == nullptr) {
            free(copy);
            freeSubList(list);
            return nullptr;
        }
        *close = '\0';
        provSubRequest* sub = wmc_prov_subrequest_from_str(open + 1);
        if (sub == nullptr || slistPush(list, sub) != 0) {
            wmc_free_prov_subrequest(sub);
            free(copy);
            freeSubList(list);
            return nullptr;
        }
        pos = close + 1;
    }
    free(copy);
    return list;
}

provSubRequest* wmc_prov_subrequest_from_str(const char* text) {
    if (wmc_empty(text))
        return nullptr;
    char* copy = strdup(text);
    provSubRequest* sub = copy != nullptr ? wmc_create_prov_subrequest() : nullptr;
    if (sub == nullptr) {
        free(copy);
        return nullptr;
    }
    bool failed = false;
    char* save = nullptr;
    for (char* stepText = wmc_strtok_r(copy, ",", &save); stepText != nullptr && !failed;
         stepText = wmc_strtok_r(nullptr, ",", &save)) {
        char* stepCopy = strdup(stepText);
        if (stepCopy == nullptr) {
            failed = true;
            break;
        }
        provStep* step = nullptr;
        char* save2 = nullptr;
        for (char* actText = wmc_strtok_r(stepCopy, ";", &save2); actText != nullptr;
             actText = wmc_strtok_r(nullptr, ";", &save2)) {
            if (actText[0] == '\0')
                continue;
            provAction* a = _get_action_bystr(actText);
            if (a == nullptr)
                continue;
            if (step == nullptr && (step = wmc_create_prov_step()) == nullptr) {
                wmc_log(LOG_ERR, "%s: failed to create provision step object",
                        "wmc_create_prov_step");
                wmc_free_prov_action(a);
                failed = true;
                break;
            }
            wmc_add_action_to_step(step, a);
        }
        free(stepCopy);
        if (step != nullptr && !failed)
            wmc_add_step_to_subrequest(sub, step, 1);
        else
            wmc_free_prov_step(step);
    }
    free(copy);
    if (failed || sub->steps->numEnts == 0) {
        wmc_free_prov_subrequest(sub);
        return nullptr;
    }
    return sub;
}

provAction* _get_action_bystr(const char* text) {
    if (text == nullptr)
        return nullptr;
    char* copy = strdup(text);
    if (copy == nullptr)
        return nullptr;
    provAction* a = nullptr;
    char* save = nullptr;
    for (char* tok = wmc_strtok_r(copy, ":", &save); tok != nullptr;
         tok = wmc_strtok_r(nullptr, ":", &save)) {
        if (tok[0] == '\0')
            continue;
        char* eq = mbStrchr_(tok, '=');
        if (eq == nullptr) {
            wmc_log(LOG_WARNING,
                    "%s: unexpected format for zunda cluster provision request string %s",
                    "_get_action_bystr", tok);
            continue;
        }
        *eq = '\0';
        if (a == nullptr &&
            (a = static_cast<provAction*>(calloc(1, sizeof(provAction)))) == nullptr)
            break;
        wmc_set_action_field(a, tok, eq + 1);
    }
    free(copy);
    return a;
}

void wmc_set_action_field(provAction* a, const char* key, const char* value) {
    if (a == nullptr || key == nullptr || value == nullptr)
        return;
    struct IntKey {
        const char* key;
        int32_t provAction::*field;
    } ints[] = {{"opcode", &provAction::opcode}, {"mtype", &provAction::mtype},
                {"num", &provAction::num},       {"memory", &provAction::memory},
                {"vcpus", &provAction::vcpus},   {"flags", &provAction::flags}};
    for (const auto& k : ints)
        if (strcmp(key, k.key) == 0) {
            // Beyond 32 bits the nearest value that fits, as the C library
            // saturates its own conversions: never the low bits alone.
            const long long v = strtoll(value, nullptr, 10);
            a->*k.field = static_cast<int32_t>(v > INT32_MAX   ? INT32_MAX
                                               : v < INT32_MIN ? INT32_MIN
                                                               : v);
            return;
        }
    struct StrKey {
        const char* key;
        char* provAction::*field;
    } strs[] = {{"template", &provAction::templ},
                {"host", &provAction::host},
                {"machid", &provAction::machid},
                {"sourcehv", &provAction::sourcehv},
                {"chkpntfilename", &provAction::chkpntfilename}};
    for (const auto& k : strs)
        if (strcmp(key, k.key) == 0) {
            char* copy = strdup(value);
            if (copy != nullptr) {
                free(a->*k.field);
                a->*k.field = copy;
            }
            return;
        }
}
