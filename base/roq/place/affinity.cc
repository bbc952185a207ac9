// The affinity section: how each task of a job binds to the processing
// units of a host.  Its grammar has its own lexer; every error names the
// token the parser expected, quoting the text from the offending token on.
#include "base/roq/place/affinity.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/roq/place/resreq.h"
#include "util/logger.h"

int affinityErrno = 0;

namespace {

enum {
    WORD_LIMIT = 512,
    QUOTE_LIMIT = 1536,
    AMOUNT_MAX = 65536,
    SUBTASK_MAX = 1024,
};

struct Lexer {
    char* text = nullptr;
    size_t len = 0;
    size_t pos = 0;
    size_t cur = 0;   // start of the current token
    size_t prev = 0;  // start of the previous token
    // What the put and the rest held, for the end check's code.
    bool parens = false;
    bool count = false;
    bool binding = false;
};

Lexer& lx() {
    static Lexer l;
    return l;
}

bool isSymbol(char c) {
    return c != '\0' && strchr("()*,:=[]|", c) != nullptr;
}

int fail(int code) {
    affinityErrno = code;
    return -1;
}

// The level of a level token, 0 for any other token.
int levelOf(int tok) {
    switch (tok) {
        case AT_NUMA:
        case AT_MCM:
            return AFF_NUMA;
        case AT_SOCKET:
            return AFF_SOCKET;
        case AT_CORE:
            return AFF_CORE;
        case AT_THREAD:
        case AT_CPU:
            return AFF_THREAD;
        default:
            return AFF_NONE;
    }
}

int nextTok() {
    int v = 0;
    return affinityNextToken(&v);
}

// "=" then "localonly" (1) or "localprefer" (2).
int membindValue(affinityReq* req) {
    if (nextTok() != AT_EQUAL)
        return fail(-101);
    const int tok = nextTok();
    if (tok == AT_LOCALONLY)
        req->membind = 1;
    else if (tok == AT_LOCALPREFER)
        req->membind = 2;
    else
        return fail(-113);
    return 0;
}

}  // namespace

const char* affinityLevelName(int level) {
    switch (level) {
        case AFF_NUMA:
            return "numa";
        case AFF_SOCKET:
            return "socket";
        case AFF_CORE:
            return "core";
        case AFF_THREAD:
            return "thread";
        default:
            return "none";
    }
}

int _initAffinityString(const char* text) {
    affinityFreeText();
    Lexer& l = lx();
    l = Lexer{};
    l.text = strdup(text != nullptr ? text : "");
    if (l.text == nullptr) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", "_initAffinityString", "strdup");
        return -1;
    }
    l.len = strlen(l.text);
    return 0;
}

void affinityFreeText() {
    Lexer& l = lx();
    free(l.text);
    l = Lexer{};
}

int affinityNextToken(int* value) {
    Lexer& l = lx();
    *value = 0;
    l.prev = l.cur;
    if (l.text == nullptr)
        return AT_END;
    while (l.pos < l.len && isspace(static_cast<unsigned char>(l.text[l.pos])))
        l.pos++;
    l.cur = l.pos;
    if (l.pos >= l.len)
        return AT_END;
    const char c = l.text[l.pos];
    if (isSymbol(c)) {
        l.pos++;
        switch (c) {
            case '[':
                return AT_LBRACKET;
            case ']':
                return AT_RBRACKET;
            case '(':
                return AT_LPAREN;
            case ')':
                return AT_RPAREN;
            case ',':
                return AT_COMMA;
            case '*':
                return AT_STAR;
            case ':':
                return AT_COLON;
            case '=':
                return AT_EQUAL;
            default:
                return AT_BAR;
        }
    }
    size_t end = l.pos;
    while (end < l.len && !isSymbol(l.text[end]))
        end++;
    size_t wordEnd = end;
    while (wordEnd > l.pos && isspace(static_cast<unsigned char>(l.text[wordEnd - 1])))
        wordEnd--;
    const std::string word(l.text + l.pos, wordEnd - l.pos);
    l.pos = end;
    if (word.size() >= WORD_LIMIT)
        return AT_BAD;
    bool digits = false, others = false;
    for (unsigned char ch : word) {
        if (isspace(ch))
            return AT_BAD;
        if (isdigit(ch))
            digits = true;
        else
            others = true;
    }
    if (digits && others)
        return AT_BAD;
    if (digits) {
        errno = 0;
        const long n = strtol(word.c_str(), nullptr, 10);
        if (errno != 0 || n <= 0 || n >= NQ_INFINIT_INT)
            return AT_BAD;
        *value = static_cast<int>(n);
        return AT_NUMBER;
    }
    const int tok = affinityWordValue(word.c_str());
    return tok > 0 ? tok : AT_BAD;
}

void affinityUnget() {
    lx().pos = lx().cur;
}

void affinityRewind() {
    lx().pos = lx().prev;
}

void initAffinityReq(affinityReq* req) {
    req->pu = AFF_NONE;
    req->amount = -1;
    req->same = AFF_NONE;
    req->excPu = AFF_NONE;
    req->excScope = 0;
    req->numSubtask = -1;
    req->cpubind = AFF_NONE;
    req->membind = 0;
    req->distribution = 0;
    req->packLevel = AFF_NONE;
    req->packAmount = -1;
}

int copyAffinityReq(affinityReq** target, const affinityReq* source) {
    *target = static_cast<affinityReq*>(malloc(sizeof(affinityReq)));
    if (*target == nullptr)
        return -1;
    **target = *source;
    return 0;
}

void freeAffinityReq(affinityReq* req) {
    free(req);
}

int parseExclusive(affinityReq* req) {
    if (nextTok() != AT_EXCLUSIVE)
        return fail(-107);
    if (nextTok() != AT_EQUAL)
        return fail(-101);
    if (nextTok() != AT_LPAREN)
        return fail(-104);
    const int level = levelOf(nextTok());
    if (level == AFF_NONE)
        return fail(-108);
    req->excPu = level;
    if (nextTok() != AT_COMMA)
        return fail(-110);
    for (;;) {
        switch (nextTok()) {
            case AT_INTASK:
                req->excScope |= AFF_INTASK;
                break;
            case AT_INJOB:
                req->excScope |= AFF_INJOB;
                break;
            case AT_ALLJOBS:
                req->excScope |= AFF_ALLJOBS;
                break;
            default:
                return fail(-109);
        }
        const int tok = nextTok();
        if (tok == AT_RPAREN)
            return 0;
        if (tok != AT_BAR)
            return fail(req->excScope == (AFF_INTASK | AFF_INJOB | AFF_ALLJOBS) ? -105 : -122);
    }
}

int parseSameExclusive(affinityReq* req) {
    if (nextTok() == AT_SAME) {
        if (nextTok() != AT_EQUAL)
            return fail(-101);
        const int level = levelOf(nextTok());
        if (level == AFF_NONE)
            return fail(-106);
        req->same = level;
        if (nextTok() == AT_COMMA)
            return parseExclusive(req);
        affinityUnget();
        return 0;
    }
    affinityUnget();
    if (parseExclusive(req) < 0) {
        if (affinityErrno == -107)
            affinityErrno = -118;
        return -1;
    }
    return 0;
}

int parsePuType(affinityReq* req) {
    const int level = levelOf(nextTok());
    if (level == AFF_NONE)
        return fail(-100);
    req->pu = level;
    if (nextTok() != AT_LPAREN) {
        affinityUnget();
        return 0;
    }
    lx().parens = true;
    req->amount = 0;
    req->numSubtask = 0;
    int value = 0;
    if (affinityNextToken(&value) != AT_NUMBER || value > AMOUNT_MAX)
        return fail(-126);
    req->amount = value;
    int tok = nextTok();
    if (tok == AT_COMMA) {
        if (parseSameExclusive(req) < 0)
            return -1;
        tok = nextTok();
    }
    if (tok != AT_RPAREN)
        return fail(req->excPu != AFF_NONE ? -105 : -121);
    return 0;
}

int parsePuTypeCount(affinityReq* req) {
    if (parsePuType(req) < 0)
        return -1;
    if (nextTok() != AT_STAR) {
        affinityUnget();
        return 0;
    }
    int value = 0;
    if (affinityNextToken(&value) != AT_NUMBER || value > SUBTASK_MAX)
        return fail(-127);
    req->numSubtask = value;
    lx().count = true;
    return 0;
}

int parseBinding(affinityReq* req) {
    const int tok = nextTok();
    if (tok == AT_MEMBIND) {
        lx().binding = true;
        return membindValue(req);
    }
    if (tok != AT_CPUBIND)
        return fail(-111);
    lx().binding = true;
    if (nextTok() != AT_EQUAL)
        return fail(-101);
    const int level = levelOf(nextTok());
    if (level == AFF_NONE)
        return fail(-112);
    req->cpubind = level;
    if (nextTok() != AT_COLON) {
        affinityUnget();
        return 0;
    }
    if (nextTok() == AT_MEMBIND)
        return membindValue(req);
    // Not a membind: leave the ":" for a distribute clause.
    affinityRewind();
    return 0;
}

int parseDistribute(affinityReq* req) {
    if (nextTok() != AT_DISTRIBUTE)
        return fail(-114);
    if (nextTok() != AT_EQUAL)
        return fail(-101);
    switch (nextTok()) {
        case AT_ANY:
            req->distribution = 1;
            return 0;
        case AT_BALANCE:
            req->distribution = 2;
            return 0;
        case AT_PACK:
            break;
        default:
            return fail(-115);
    }
    req->distribution = 3;
    if (nextTok() != AT_LPAREN) {
        affinityUnget();
        return 0;
    }
    const int level = levelOf(nextTok());
    if (level == AFF_NONE)
        return fail(-116);
    req->packLevel = level;
    if (nextTok() != AT_EQUAL)
        return fail(-101);
    int value = 0;
    if (affinityNextToken(&value) != AT_NUMBER || value != 1)
        return fail(-103);
    req->packAmount = 1;
    if (nextTok() != AT_RPAREN)
        return fail(-105);
    return 0;
}

int parseAffinityBody(affinityReq* req) {
    if (parsePuTypeCount(req) < 0)
        return -1;
    if (nextTok() != AT_COLON) {
        affinityUnget();
        return 0;
    }
    const int tok = nextTok();
    affinityUnget();
    if (tok == AT_DISTRIBUTE)
        return parseDistribute(req);
    if (tok != AT_MEMBIND && tok != AT_CPUBIND)
        return fail(-120);
    if (parseBinding(req) < 0)
        return -1;
    if (nextTok() != AT_COLON) {
        affinityUnget();
        return 0;
    }
    if (parseDistribute(req) < 0) {
        if (affinityErrno == -114 && req->cpubind != AFF_NONE && req->membind == 0)
            affinityErrno = -119;
        return -1;
    }
    return 0;
}

int parseAffinityTail(affinityReq* req) {
    if (parseAffinityBody(req) < 0)
        return -1;
    if (nextTok() == AT_END)
        return 0;
    const Lexer& l = lx();
    if (req->distribution != 0)
        return fail(-117);
    if (l.binding || l.count)
        return fail(-124);
    return fail(l.parens ? -123 : -125);
}

std::string affinityErrText(const affinityReq* req) {
    char buf[512];
    switch (affinityErrno) {
        case -100:
        case -106:
        case -108:
        case -112:
        case -116:
            return "Expecting \"numa\", \"mcm\", \"socket\", \"core\", \"thread\", or \"cpu\"";
        case -101:
            return "Expecting '='";
        case -102:
            snprintf(buf, sizeof buf, "Expecting an unsigned integer between 1 and %d",
                     NQ_INFINIT_INT - 1);
            return buf;
        case -103:
            snprintf(buf, sizeof buf,
                     "Only the integer \"1\" is currently supported in the "
                     "\"distribute=pack(%s=1)\" clause",
                     affinityLevelName(req != nullptr ? req->packLevel : AFF_NONE));
            return buf;
        case -104:
            return "Expecting '('";
        case -105:
            return "Expecting ')'";
        case -107:
            return "Expecting \"exclusive\"";
        case -109:
            return "Expecting \"intask\", \"injob\", or \"alljobs\"";
        case -110:
            return "Expecting ','";
        case -111:
            return "Expecting \"cpubind\" or \"membind\"";
        case -113:
            return "Expecting \"localonly\" or \"localprefer\"";
        case -114:
            return "Expecting \"distribute\"";
        case -115:
            return "Expecting \"any\", \"balance\", or \"pack\"";
        case -117:
            return "Expecting the end of the affinity[] string";
        case -118:
            return "Expecting \"same\" or \"exclusive\"";
        case -119:
            return "Expecting \"membind\" or \"distribute\"";
        case -120:
            return "Expecting \"cpubind\", \"membind\", or \"distribute\"";
        case -121:
            return "Expecting ',' or ')'";
        case -122:
            return "Expecting '|' or ')'";
        case -123:
            return "Expecting '*', ':', or the end of the affinity[] string";
        case -124:
            return "Expecting ':' or the end of the affinity[] string";
        case -125:
            return "Expecting '(', '*', ':', or the end of the affinity[] string";
        case -126:
            snprintf(buf, sizeof buf, "Expecting an unsigned integer between 1 and %d", AMOUNT_MAX);
            return buf;
        case -127:
            snprintf(buf, sizeof buf, "Expecting an unsigned integer between 1 and %d",
                     SUBTASK_MAX);
            return buf;
        default:
            return "";
    }
}

std::string affinityErrMessage(const char* text, const affinityReq* req) {
    (void)text;
    const Lexer& l = lx();
    const std::string why = affinityErrText(req);
    if (l.text == nullptr || l.cur >= l.len)
        return "Error in affinity section: Error near the end : " + why;
    std::string near(l.text + l.cur);
    if (near.size() > QUOTE_LIMIT)
        return "Error in affinity section: Error near <" + near.substr(0, QUOTE_LIMIT) +
               " ...> : " + why;
    return "Error in affinity section: Error near <" + near + "> : " + why;
}

int parseAffinity(char* text, resVal* rv) {
    freeAffinityReq(rv->affinity);
    rv->affinity = nullptr;
    bool blank = true;
    for (const char* p = text; p != nullptr && *p; p++)
        if (!isspace(static_cast<unsigned char>(*p)))
            blank = false;
    if (blank)
        return 0;
    affinityReq* req = static_cast<affinityReq*>(malloc(sizeof(affinityReq)));
    if (req == nullptr)
        return RR_NO_MEM;
    initAffinityReq(req);
    if (_initAffinityString(text) < 0) {
        free(req);
        return RR_NO_MEM;
    }
    affinityErrno = 0;
    if (parseAffinityTail(req) < 0) {
        setResReqError("%s", affinityErrMessage(text, req).c_str());
        free(req);
        affinityFreeText();
        return RR_SYNTAX;
    }
    if (req->numSubtask == 0)
        req->numSubtask = 1;
    if (req->amount == 0)
        req->amount = 1;
    affinityFreeText();
    rv->affinity = req;
    return 0;
}
