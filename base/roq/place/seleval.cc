// Typed select evaluation: a strict select is compiled into a graph, the
// exclusive-resource rule applied, the graph evaluated for the host, then
// the unavailable-host and default-type rules applied.
//
// A placement request evaluates one select for every candidate host, so the
// last compiled select is kept and reused while the same text comes back:
// per host only the evaluation runs, and it allocates nothing once the
// context's caches have grown.  The kept graph is dropped when another text
// comes, when the names change (initNewParser) and on the way out.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/roq/place/hosteval.h"
#include "base/roq/place/newparser.h"
#include "base/roq/place/selengine.h"
#include "util/logger.h"
#include "util/strutil.h"

namespace {

enum { LAST_ERROR_SIZE = 2048, ERR_TEXT_SIZE = 512, SOURCE_LIMIT = 1023 };

const char kPrefix[] = "Error in select section";

struct EvalState {
    evalContext* shared = nullptr;
    evalBinding binding;
    char lastError[LAST_ERROR_SIZE] = "";
    std::string cachedText;
    evalInstance* cached = nullptr;
};

// Never destroyed: the shared context stays reachable until exit.
EvalState& es() {
    static EvalState* s = new EvalState;
    return *s;
}

bool exclusiveRuleApplies(const hostEvalInfo* h) {
    return !h->exclCheckOff && resBitAny(engineResBits(), h->exclResBitMaps);
}

// The rules after a successful evaluation (steps shared by both contexts).
int typeRule(const evalBinding& b, hostEvalInfo* host, int value, int checkType) {
    host->typeReferenced = b.nonDefault;
    if (value == 1 && !b.nonDefault && checkType && host->hostType != nullptr &&
        strcmp(host->hostType, host->fromHostType != nullptr ? host->fromHostType : "") != 0)
        return 0;
    return value;
}

void putContextError(evalContext* ctx, char* buf, size_t len) {
    char* text = ctx != nullptr ? errInfo2str(&ctx->error, nullptr) : nullptr;
    snprintf(buf, len, "%s", text != nullptr ? text : "Unknown NQX internal error");
    free(text);
}

}  // namespace

evalBinding*& slotBinding_(int slot);

evalContext* sharedEvalContext_() {
    return es().shared;
}

void dropCachedSelect_() {
    EvalState& s = es();
    freeEvalInstance(s.cached);
    s.cached = nullptr;
    s.cachedText.clear();
}

const char* lastSelectError() {
    return es().lastError;
}

char* errInfo2str(const parseError* e, const char* source) {
    if (e == nullptr)
        return nullptr;
    char* out = static_cast<char*>(malloc(ERR_TEXT_SIZE));
    if (out == nullptr)
        return nullptr;
    const std::string src = std::string(source != nullptr ? source : "").substr(0, SOURCE_LIMIT);
    const char* s = src.c_str();
    const char* P = kPrefix;
    out[0] = '\0';
    const size_t n = ERR_TEXT_SIZE;
    switch (e->kind) {
        case EK_SYSLIB:
            snprintf(out, n, "Error from syslib: %s", strerror(e->code));
            break;
        case EK_LEXER:
            switch (e->code) {
                case 2:
                    snprintf(out, n, "%s: Unknown token (%s)", P, s);
                    break;
                case 3:
                    snprintf(out, n, "%s: Badly formed number (%s) starts with a zero", P, s);
                    break;
                case 4:
                    snprintf(out, n, "%s: Missing quote character in (%s)", P, s);
                    break;
                case 5:
                    snprintf(out, n, "%s: Quote character is unmatched in (%s)", P, s);
                    break;
                case 6:
                    snprintf(out, n, "%s: Incorrect characters in string (%s)", P, s);
                    break;
            }
            break;
        case EK_SYNTAX:
            switch (e->code) {
                case EC_UNKNOWN_NAME:
                    snprintf(out, n, "%s: Unknown resource name (%s)", P, e->text.c_str());
                    break;
                case EC_BAD_TOKEN:
                    snprintf(out, n, "%s: Badly formed token (%s)", P, s);
                    break;
                case EC_EXPECTED:
                    snprintf(out, n, "%s: Expected %s but found %s", P, tokenDisplayName(e->b),
                             tokenDisplayName(e->a));
                    break;
            }
            break;
        case EK_TYPE:
            switch (e->code) {
                case EC_CAST:
                    snprintf(out, n, "%s: Cannot cast from type %s to type %s", P,
                             typeDisplayName(e->a), typeDisplayName(e->b));
                    break;
                case EC_OPERAND_TYPE:
                    snprintf(out, n,
                             "%s: Operator %s cannot be used with type %s%s%s to get type %s", P,
                             opDisplayName(e->a), typeDisplayName(e->c), e->d != 0 ? "," : "",
                             e->d != 0 ? typeDisplayName(e->d) : "", typeDisplayName(e->b));
                    break;
                case EC_NO_SLOT:
                    snprintf(out, n, "NQX internal register error");
                    break;
            }
            break;
        case EK_RUNTIME:
            switch (e->code) {
                case EC_OVERFLOW:
                    snprintf(out, n, "%s: Floating point overflow", P);
                    break;
                case EC_NAN:
                    snprintf(out, n, "%s: Floating point exception, NAN obtained", P);
                    break;
                case EC_NO_VALUE:
                    snprintf(out, n, "%s: Failed to get the value of an NQX resource", P);
                    break;
                case EC_NOT_RESOURCE:
                    snprintf(out, n, "%s: resource name \"%s\" cannot be used in defined()", P,
                             e->text.c_str());
                    break;
                default:
                    snprintf(out, n, "%s: Unknown runtime error", P);
                    break;
            }
            break;
        default:
            snprintf(out, n, "Unknown NQX internal error");
            break;
    }
    return out;
}

void logEvalError(evalContext* ctx, const char* fname) {
    const int level =
        ctx->error.kind == EK_RUNTIME && ctx->error.code == EC_NO_VALUE ? LOG_DEBUG2 : LOG_INFO;
    // A host without load values fails every select that reads one: the
    // text is built only when the line would be written.
    if (!isLogLevelOn_(level))
        return;
    if (ctx->error.kind == EK_RUNTIME && ctx->error.code == EC_NOT_RESOURCE &&
        !firstUnknownDefinedOfRequest())
        return;
    char* text = errInfo2str(&ctx->error, "");
    if (text == nullptr) {
        nq_logmsg(LOG_INFO, "%s:%s", fname, "Unknown error");
        return;
    }
    nq_logmsg(level, "%s:%s", fname, text);
    free(text);
}

void freeEvalInstance(evalInstance* inst) {
    if (inst == nullptr)
        return;
    if (inst->root != nullptr)
        releaseSelectRoot(inst->root);
    delete inst;
}

int refreshInstanceBitmap(evalInstance* inst) {
    if (inst == nullptr || inst->root == nullptr || inst->root->node == nullptr)
        return -1;
    try {
        inst->bitmap.assign(static_cast<size_t>(engineResourceCount() / 32 + 1), 0);
    } catch (const std::bad_alloc&) {
        return -1;
    }
    return markSelectResources(inst->bitmap.data(), inst->root->node);
}

int createEvalInstance(const char* text, evalInstance** out, char* buf, int len) {
    *out = nullptr;
    const size_t blen = len > 0 ? static_cast<size_t>(len) : 0;
    evalInstance* inst = new (std::nothrow) evalInstance;
    if (inst == nullptr) {
        snprintf(buf, blen, "%s: %s() failed", "createEvalInstance", "malloc");
        return -1;
    }
    inst->root = parseNQXSelect(text);
    if (inst->root != nullptr) {
        try {
            inst->bitmap.assign(static_cast<size_t>(engineResourceCount() / 32 + 1), 0);
        } catch (const std::bad_alloc&) {
            snprintf(buf, blen, "%s: %s() failed", "createEvalInstance", "calloc");
            freeEvalInstance(inst);
            return -1;
        }
        if (markSelectResources(inst->bitmap.data(), inst->root->node) < 0) {
            snprintf(buf, blen, "Failed to create resource bitmap");
            freeEvalInstance(inst);
            return -1;
        }
        *out = inst;
        return 0;
    }
    freeEvalInstance(inst);
    parserState* s = parserStateOf_();
    std::string source;
    if (s != nullptr && s->lexer != nullptr && s->lexer->pos <= s->lexer->text.size())
        source = s->lexer->text.substr(
            s->lexer->pos, std::min<size_t>(static_cast<size_t>(s->lexer->length), SOURCE_LIMIT));
    char* msg = errInfo2str(parserError(s), source.c_str());
    const char* t = msg != nullptr ? msg : "Unknown NQX internal error";
    if (strlen(t) > blen)
        snprintf(buf, blen, "%s: %s() failed", "createEvalInstance", "strncpy");
    else
        snprintf(buf, blen, "%s", t);
    free(msg);
    return -1;
}

bool checkExclusiveRes(const evalInstance* inst, const hostEvalInfo* host) {
    if (inst == nullptr || inst->root == nullptr || inst->root->node == nullptr ||
        inst->bitmap.empty())
        return false;
    if (host->resBitMaps == nullptr || host->exclResBitMaps == nullptr)
        return true;
    return !resBitUnreferenced(engineResBits(), host->exclResBitMaps, inst->bitmap.data(),
                               inst->bitmap.size());
}

namespace {

// The shared context's evaluation of a root, by its flat form when it has
// one.
int execOnce(selectRoot* root, flatProgram* flat, hostEvalInfo* host, int checkType) {
    EvalState& s = es();
    if (s.shared == nullptr && (s.shared = newEvalContext()) == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "execResReqOnce", "malloc");
        return -1;
    }
    s.binding.host = host;
    s.binding.remote =
        host->hostName != nullptr && mbStrchr_(host->hostName, '@') != nullptr ? 1 : 0;
    bindEvalContext(s.shared, &s.binding);
    s.binding.dynamicRead = 0;
    s.binding.nonDefault = 0;
    int value = 0;
    const int rc = flat != nullptr && flat->ready && s.shared->shortCircuit
                       ? runFlatProgram(s.shared, flat, &value)
                       : getBoolValue(s.shared, root->node, &value);
    if (rc < 0) {
        logEvalError(s.shared, "execResReqOnce");
        return -1;
    }
    if (!s.binding.remote && s.binding.dynamicRead && host->status != nullptr &&
        (host->status[0] & 0x10000))
        return 0;
    return typeRule(s.binding, host, value, checkType);
}

}  // namespace

int execResReqOnce(selectRoot* root, hostEvalInfo* host, int checkType) {
    return execOnce(root, nullptr, host, checkType);
}

int execResReqEx(selectRoot* root, hostEvalInfo* host, int checkType, int tag) {
    (void)tag;
    const int slot = host->contextSlot;
    if (slot < 0 || slot >= CONTEXT_SLOTS) {
        nq_logmsg(LOG_ERR, "%s: context slot %d is outside the table", "execResReqEx", slot);
        return -1;
    }
    evalContext*& ctx = slotContext(slot);
    evalBinding*& bind = slotBinding_(slot);
    if (ctx == nullptr) {
        if ((ctx = newEvalContext()) == nullptr) {
            nq_logmsg(LOG_ERR, "%s: %s", "execResReqEx", strerror(ENOMEM));
            return -1;
        }
        ctx->shortCircuit = 1;
        if (bind == nullptr && (bind = new (std::nothrow) evalBinding) == nullptr) {
            setSysError(&ctx->error, ENOMEM);
            logEvalError(ctx, "execResReqEx");
            return -1;
        }
        bind->host = host;
        bind->remote = 1;
        bindEvalContext(ctx, bind);
    } else if (ctx->binding != nullptr && ctx->binding->host != nullptr) {
        ctx->binding->host = host;
    } else {
        bind->host = host;
        bind->remote = 1;
        bindEvalContext(ctx, bind);
    }
    bind->dynamicRead = 0;
    bind->nonDefault = 0;
    int value = 0;
    if (getBoolValue(ctx, root->node, &value) < 0) {
        logEvalError(ctx, "execResReqEx");
        return -1;
    }
    return typeRule(*bind, host, value, checkType);
}

int execResReqEx(selectRoot* root, hostEvalInfo* host, int checkType) {
    return execResReqEx(root, host, checkType, 0);
}

// Evaluates a compiled select for the host; on failure the reason goes to
// buf.
static int evalCompiled(evalInstance* inst, hostEvalInfo* host, int checkType, char* buf,
                        size_t len, int tag) {
    const bool slot = host->contextSlot >= 1;
    if (!slot &&
        (!inst->flatTried || (inst->flat.ready && inst->flat.namesSerial != selectNamesSerial()))) {
        // Built again when the names were registered anew since.
        inst->flatTried = true;
        buildFlatProgram(inst->root->node, &inst->flat);
    }
    const int r = slot ? execResReqEx(inst->root, host, checkType, tag)
                       : execOnce(inst->root, &inst->flat, host, checkType);
    if (r >= 0)
        return r;
    evalContext* ctx =
        slot ? (host->contextSlot < CONTEXT_SLOTS ? slotContext(host->contextSlot) : nullptr)
             : es().shared;
    putContextError(ctx, buf, len);
    return -1;
}

evalInstance* typedSelectFor(const char* expr) {
    EvalState& s = es();
    if (expr == nullptr || *expr == '\0')
        return nullptr;
    if (s.cached == nullptr || s.cachedText != expr) {
        dropCachedSelect_();
        evalInstance* inst = nullptr;
        if (createEvalInstance(expr, &inst, s.lastError, LAST_ERROR_SIZE - 1) < 0)
            return nullptr;
        try {
            s.cachedText = expr;
        } catch (const std::bad_alloc&) {
            freeEvalInstance(inst);
            return nullptr;
        }
        s.cached = inst;
    }
    return s.cached;
}

int evalSelectCompiled(evalInstance* inst, hostEvalInfo* host, int checkType) {
    if (host == nullptr || inst == nullptr)
        return -1;
    if (exclusiveRuleApplies(host) && !checkExclusiveRes(inst, host))
        return 0;
    return evalCompiled(inst, host, checkType, es().lastError, LAST_ERROR_SIZE, 0);
}

int evalSelectTyped(const char* expr, hostEvalInfo* host, int checkType) {
    if (host == nullptr)
        return -1;
    if (expr == nullptr || *expr == '\0')
        return exclusiveRuleApplies(host) ? 0 : 1;
    evalInstance* inst = typedSelectFor(expr);
    if (inst == nullptr)
        return -1;
    return evalSelectCompiled(inst, host, checkType);
}

int evalInstanceForHost(evalInstance* inst, hostEvalInfo* host, int checkType) {
    if (exclusiveRuleApplies(host)) {
        if (inst == nullptr || inst->root == nullptr || inst->root->node == nullptr ||
            inst->bitmap.empty())
            return 0;
        if (host->resBitMaps != nullptr && !checkExclusiveRes(inst, host))
            return 0;
    }
    if (inst == nullptr || inst->root == nullptr)
        return -1;
    return evalCompiled(inst, host, checkType, es().lastError, LAST_ERROR_SIZE, 0);
}

int evalInstanceInSlot(evalInstance* inst, hostEvalInfo* host, int checkType, std::string* text,
                       int tag) {
    if (exclusiveRuleApplies(host)) {
        if (inst == nullptr || inst->root == nullptr || inst->root->node == nullptr ||
            inst->bitmap.empty())
            return 0;
        if (host->resBitMaps != nullptr && !checkExclusiveRes(inst, host))
            return 0;
    }
    if (inst == nullptr || inst->root == nullptr)
        return -1;
    const int r = execResReqEx(inst->root, host, checkType, tag);
    if (r >= 0)
        return r;
    if (text != nullptr) {
        text->clear();
        if (host->contextSlot >= 1 && host->contextSlot < CONTEXT_SLOTS) {
            char buf[ERR_TEXT_SIZE];
            putContextError(slotContext(host->contextSlot), buf, sizeof buf);
            *text = buf;
        }
    }
    return -1;
}

void resetNewParser_() {
    freeParser();
    EvalState& s = es();
    freeEvalContext(s.shared);
    s.shared = nullptr;
    s.binding = evalBinding();
    s.lastError[0] = '\0';
}
