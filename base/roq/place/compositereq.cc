// Composite requirement records, the walks over their parts, the term
// parsers and the small tests kept with them.
#include "base/roq/place/compositereq.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <unordered_set>

#include "base/roq/conf/restable.h"
#include "base/roq/place/resreq.h"
#include "base/roq/place/testhooks.h"
#include "util/logger.h"
#include "util/slist.h"
#include "util/strutil.h"

namespace {

struct CompositeState {
    std::string inner;  // the last term's inner text
    std::unordered_set<std::string>* trim = nullptr;
    std::unordered_map<std::string, int>* names = nullptr;
    int hint = 0;
};

CompositeState& cs() {
    static CompositeState s;
    return s;
}

const char kCurly[] =
    "Error with <%s>: Missing or misuse of curly brackets within resource requirement string";

void skipBlanks(const char*& p) {
    while (*p == ' ' || *p == '\t')
        p++;
}

int termError(const char* format, const char* term) {
    setResReqError(format, term);
    return RR_SYNTAX;
}

// A slot count: an integer text other than 0 that fits an int.
bool slotNumber(const std::string& digits, int* out) {
    if (!isIntString_(digits.c_str()))
        return false;
    errno = 0;
    const long v = strtol(digits.c_str(), nullptr, 10);
    if (errno != 0 || v == 0 || v >= NQ_INFINIT_INT)
        return false;
    *out = static_cast<int>(v);
    return true;
}

std::string readDigits(const char*& p) {
    const char* s = p;
    while (isdigit(static_cast<unsigned char>(*p)))
        p++;
    return std::string(s, static_cast<size_t>(p - s));
}

// The braces of one section text, p standing on "{": the text up to "}"
// into *body and p after the "}".
int bracedSection(const char*& p, const char* term, std::string* body) {
    const char* open = p + 1;
    const char* q = open;
    skipBlanks(q);
    const char* close = strchr(q, '}');
    if (close == nullptr)
        return termError(kCurly, term);
    if (close == q) {
        setResReqError("Error near \"%s\" : empty section", term);
        return RR_SYNTAX;
    }
    const char* nested = strchr(q, '{');
    if (nested != nullptr && nested < close)
        return termError(kCurly, term);
    body->assign(open, static_cast<size_t>(close - open));
    p = close + 1;
    return 0;
}

// "n" blanks "*" blanks "{section}" at p (a part of a compound term).
int compoundPart(const char*& p, const char* term, bool alternative, int* slots,
                 std::string* body) {
    skipBlanks(p);
    if (*p == '-')
        return termError("Error with <%s>: Bad slot number", term);
    const std::string digits = readDigits(p);
    if (!digits.empty()) {
        skipBlanks(p);
        if (*p == '.')
            return termError(alternative ? "Error with <%s>: Slot number is not valid"
                                         : "Error with <%s>: Bad slot number",
                             term);
        if (*p != '*') {
            std::string shown = term;
            if (p[0] == '&' && p[1] == '&')
                shown.erase(static_cast<size_t>(p - term), 1);
            setResReqError("Error with <%s>: A '*' may be missing in the resource requirement",
                           shown.c_str());
            return RR_SYNTAX;
        }
        p++;
        skipBlanks(p);
        if (*p == '*')
            return termError(alternative ? "Error with <%s>: possible duplication '*'"
                                         : "Error with <%s>: possibly duplicated '*'",
                             term);
        if (*p != '{')
            return termError(kCurly, term);
    } else if (*p != '{') {
        return termError(kCurly, term);
    }
    int rc = bracedSection(p, term, body);
    if (rc != 0)
        return rc;
    if (digits.empty()) {
        *slots = -1;
    } else if (!slotNumber(digits, slots)) {
        return termError("Error with <%s>: Bad slot number", term);
    }
    return 0;
}

// Whether the braces at p hold a compound list: digits, then "*" (or the
// "." of a bad slot number).
bool compoundListAhead(const char* p) {
    skipBlanks(p);
    if (!isdigit(static_cast<unsigned char>(*p)))
        return false;
    while (isdigit(static_cast<unsigned char>(*p)))
        p++;
    skipBlanks(p);
    return *p == '*' || *p == '.';
}

}  // namespace

nqResVal* newNqResVal() {
    nqResVal* req = static_cast<nqResVal*>(calloc(1, sizeof(nqResVal)));
    if (req == nullptr)
        nq_logmsg(LOG_ERR, "%s: %s() failed.", "newNqResVal", "calloc");
    return req;
}

void freeRtreeNode(rtreeNode* node) {
    if (node == nullptr)
        return;
    if (node->content != nullptr) {
        freeResVal(node->content);
        free(node->content);
    }
    free(node);
}

void freeNqResVal(nqResVal** req) {
    if (req == nullptr || *req == nullptr)
        return;
    nqResVal* r = *req;
    if (r->content != nullptr) {
        if (r->kind & NQRV_SIMPLE) {
            resVal* rv = static_cast<resVal*>(r->content);
            freeResVal(rv);
            free(rv);
        } else {
            treeFree(static_cast<treeNode*>(r->content),
                     [](void* n) { freeRtreeNode(static_cast<rtreeNode*>(n)); });
        }
    }
    free(r);
    *req = nullptr;
}

rtreeNode* rtree_newnode(int type, resVal* content) {
    if (type < RTREE_OR || type > RTREE_SIMPLE)
        return nullptr;
    rtreeNode* node = static_cast<rtreeNode*>(calloc(1, sizeof(rtreeNode)));
    if (node == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", "rtree_newnode", "calloc");
        return nullptr;
    }
    node->type = type;
    node->content = content;
    return node;
}

const char* rtreeTypeName(int type) {
    switch (type) {
        case RTREE_OR:
            return "||";
        case RTREE_PLUS:
            return "+";
        case RTREE_RSRC:
            return "rsrc";
        case RTREE_SIMPLE:
            return "simple";
        default:
            return "unknown";
    }
}

resValIter* resValIterCreate(nqResVal* req) {
    if (req == nullptr)
        return nullptr;
    resValIter* it = static_cast<resValIter*>(calloc(1, sizeof(resValIter)));
    if (it == nullptr)
        return nullptr;
    it->req = req;
    if (req->kind & NQRV_SIMPLE) {
        resVal* rv = static_cast<resVal*>(req->content);
        it->first = rv;
        if (rv != nullptr && rv->siblingUsage != nullptr)
            slistIterInit(rv->siblingUsage, &it->sibling);
    } else if (req->content != nullptr) {
        it->tree = treeIteratorCreate(static_cast<treeNode*>(req->content), TREE_PREORDER);
        if (it->tree == nullptr) {
            free(it);
            return nullptr;
        }
    }
    return it;
}

resVal* resValIterNext(resValIter* iter) {
    if (iter == nullptr)
        return nullptr;
    if (iter->req->kind & NQRV_SIMPLE) {
        if (iter->first != nullptr) {
            resVal* rv = iter->first;
            iter->first = nullptr;
            return rv;
        }
        return iter->sibling != nullptr ? static_cast<resVal*>(slistIterNext(&iter->sibling))
                                        : nullptr;
    }
    if (iter->tree == nullptr)
        return nullptr;
    for (treeNode* n = treeIteratorNext(iter->tree); n != nullptr;
         n = treeIteratorNext(iter->tree)) {
        rtreeNode* node = reinterpret_cast<rtreeNode*>(n);
        if ((node->type == RTREE_RSRC || node->type == RTREE_SIMPLE) && node->content != nullptr)
            return node->content;
    }
    return nullptr;
}

void resValIterFree(resValIter* iter) {
    if (iter == nullptr)
        return;
    treeIteratorFree(iter->tree);
    free(iter);
}

int usageThresholdMet(const resVal* rv, const sharedInfo* info) {
    if (rv == nullptr || info == nullptr || rv->threshold == NQ_INFINIT_LOAD || info->nRes <= 0)
        return 1;
    int met = 1;
    const int n = info->nRes < rv->numRes ? info->nRes : rv->numRes;
    for (int i = 0; i < n; i++) {
        if (rv->usageBits == nullptr || !(rv->usageBits[i / 32] & (1u << (i % 32))))
            continue;
        const int order = info->resTable[i].orderType;
        if (order == RES_INCR)
            return 1;
        if (order != RES_DECR)
            continue;
        const float threshold =
            rv->numTerms > 0 && rv->termOf != nullptr && rv->termThreshold != nullptr
                ? rv->termThreshold[rv->termOf[i]]
                : rv->threshold;
        if (threshold >= rv->usageValue[i])
            return 1;
        met = 0;
    }
    return met;
}

int anyPartMeetsThreshold(nqResVal* req, const sharedInfo* info) {
    resValIter* it = resValIterCreate(req);
    if (it == nullptr)
        return 1;
    bool any = false;
    int result = 0;
    for (resVal* rv = resValIterNext(it); rv != nullptr; rv = resValIterNext(it)) {
        any = true;
        if (usageThresholdMet(rv, info)) {
            result = 1;
            break;
        }
    }
    resValIterFree(it);
    return any ? result : 1;
}

int hasAffinity(const resVal* rv) {
    return rv != nullptr && rv->affinity != nullptr ? 1 : 0;
}

int allPartsHaveAffinity(nqResVal* req) {
    resValIter* it = resValIterCreate(req);
    if (it == nullptr)
        return 1;
    int result = 1;
    for (resVal* rv = resValIterNext(it); rv != nullptr; rv = resValIterNext(it))
        if (!hasAffinity(rv)) {
            result = 0;
            break;
        }
    resValIterFree(it);
    return result;
}

int parseCompoundTerm(const char* text, int* slots, char** inner, const char** rest) {
    CompositeState& s = cs();
    s.inner.clear();
    if (text == nullptr || slots == nullptr || inner == nullptr || rest == nullptr) {
        setResReqError("Empty resource requirement string");
        return RR_SYNTAX;
    }
    const char* p = text;
    std::string body;
    int rc = compoundPart(p, text, false, slots, &body);
    if (rc != 0)
        return rc;
    s.inner = trimmedText_(body);
    *inner = &s.inner[0];
    *rest = p;
    return 0;
}

int parseAlternativeTerm(const char* text, int* slots, int* delay, char** inner,
                         const char** rest) {
    CompositeState& s = cs();
    s.inner.clear();
    if (text == nullptr || slots == nullptr || delay == nullptr || inner == nullptr ||
        rest == nullptr) {
        setResReqError("Empty resource requirement string");
        return RR_SYNTAX;
    }
    const char* p = text;
    skipBlanks(p);
    if (*p != '{')
        return termError(kCurly, text);
    std::string body;
    if (compoundListAhead(p + 1)) {
        const char* listStart = p + 1;
        p++;
        int parts = 0, partSlots = -1;
        for (;;) {
            std::string part;
            int rc = compoundPart(p, text, true, &partSlots, &part);
            if (rc != 0)
                return rc;
            parts++;
            if (parts == 1)
                body = part;
            skipBlanks(p);
            if (*p == '+') {
                p++;
                continue;
            }
            if (*p != '}')
                return termError(kCurly, text);
            break;
        }
        if (parts == 1) {
            *slots = partSlots;
        } else {
            *slots = -1;
            body.assign(listStart, static_cast<size_t>(p - listStart));
        }
        p++;
    } else {
        int rc = bracedSection(p, text, &body);
        if (rc != 0)
            return rc;
        *slots = -1;
    }
    const char* afterBrace = p;
    skipBlanks(p);
    *delay = -1;
    if (*p == '@') {
        p++;
        skipBlanks(p);
        const std::string digits = readDigits(p);
        if (digits.empty())
            return termError(
                "Error with <%s>: Delay value may be missing from an alternative resource "
                "requirement term",
                text);
        errno = 0;
        const long v = strtol(digits.c_str(), nullptr, 10);
        if (errno != 0 || v >= NQ_INFINIT_INT)
            return termError("Error with <%s>: Delay number is not valid", text);
        *delay = static_cast<int>(v);
    } else {
        p = afterBrace;
    }
    s.inner = trimmedText_(body);
    *inner = &s.inner[0];
    *rest = p;
    return 0;
}

int addResReqTrimCriterion(const char* name) {
    if (name == nullptr)
        return -1;
    CompositeState& s = cs();
    if (s.trim == nullptr) {
        s.trim = new (std::nothrow) std::unordered_set<std::string>(200);
        if (s.trim == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "addResReqTrimCriterion", "calloc");
            return -1;
        }
    }
    s.trim->insert(name);
    return 0;
}

int isTrimCriterion(const char* name) {
    if (name == nullptr)
        return 1;
    const CompositeState& s = cs();
    return s.trim != nullptr && s.trim->count(name) != 0 ? 1 : 0;
}

void freeTrimCriteria() {
    delete cs().trim;
    cs().trim = nullptr;
}

int registerName(const char* name) {
    if (name == nullptr)
        return -1;
    CompositeState& s = cs();
    if (s.names == nullptr) {
        s.names = new (std::nothrow) std::unordered_map<std::string, int>(1023);
        if (s.names == nullptr)
            return -1;
    }
    auto it = s.names->find(name);
    if (it != s.names->end())
        return it->second;
    const int number = static_cast<int>(s.names->size()) + 1;
    s.names->emplace(name, number);
    return number;
}

int registeredNameCount() {
    return cs().names != nullptr ? static_cast<int>(cs().names->size()) : 0;
}

int getResReqHint() {
    return cs().hint;
}

void setResReqHint(int value) {
    cs().hint = value;
}

int selectIsNumericOnly(const char* text, const sharedInfo* info, int strict) {
    if (text == nullptr || info == nullptr)
        return -1;
    const char* p = text;
    if (!strict) {
        if (strchr(text, '[') != nullptr)
            return 0;
        if (strncmp(p, "expr ", 5) == 0)
            p += 5;
    }
    while (*p) {
        const unsigned char c = static_cast<unsigned char>(*p);
        if (c == ' ' || c == '!' || c == '&' || c == '|' || (c >= '(' && c <= '9') ||
            (c >= '<' && c <= '>')) {
            p++;
            continue;
        }
        if (!isalpha(c) && c != '_')
            return -1;
        const char* s = p;
        while (isalnum(static_cast<unsigned char>(*p)) || *p == '_' || *p == '~')
            p++;
        const std::string name(s, static_cast<size_t>(p - s));
        if (strict && name == "defined")
            return 0;
        if (name.size() > 39)
            return -1;
        const int idx = resNameToIndex(name.c_str());
        if (idx < 0 || idx >= info->nRes)
            return -1;
        if (info->resTable[idx].valueType != RES_NUMERIC)
            return 0;
    }
    return 1;
}

int tclSelectIsNumericOnly(const char* text, const sharedInfo* info) {
    return selectIsNumericOnly(text, info, 0);
}

int bangOnlyFirst(const char* text, int* present) {
    const char* bang = text != nullptr ? strchr(text, '!') : nullptr;
    if (present != nullptr)
        *present = bang != nullptr ? 1 : 0;
    if (bang == nullptr)
        return 1;
    return bang == text && strchr(text + 1, '!') == nullptr ? 1 : 0;
}

int readFloatToken(char** cursor, float* value) {
    char* token = getNextKeyToken_(cursor);
    if (token == nullptr || !isFloatString_(token))
        return -1;
    *value = strtof(token, nullptr);
    return 0;
}

void trimInPlace(char** cursor) {
    if (cursor != nullptr && *cursor != nullptr)
        trimBlanks(cursor);
}

int isSectionStart(const char* text, const char* position, const char* name) {
    if (text == nullptr || position == nullptr || name == nullptr)
        return -1;
    if (position != text && position[-1] != ' ' && position[-1] != ']')
        return -1;
    const size_t n = strlen(name);
    if (strncmp(position, name, n) != 0)
        return -1;
    const char* p = position + n;
    while (*p == ' ')
        p++;
    return *p == '[' ? 0 : -1;
}

void resetCompositeReq_() {
    CompositeState& s = cs();
    freeTrimCriteria();
    delete s.names;
    s.names = nullptr;
    s.inner.clear();
    s.hint = 0;
}
