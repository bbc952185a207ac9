// Translation of a legacy select section into the Tcl script the Tcl
// evaluator runs once per host ("expr ..."): numeric and Boolean resources
// become math-function calls, string resources and defined() become
// bracketed commands.  Two forms are read: the expression form and the older
// colon form ("res:res=value:-res").
//
// Every value a user wrote is placed inside double quotes with a backslash
// before \ [ ] $ " and every control character as a three-digit octal
// escape, so the command receives the value as literal text and no value can
// run a command of its own.  Every append is bounded by the select buffer.
// A resource whose name the Tcl evaluator could not register is refused as
// an unknown name: Tcl would read it as an operator or its own function.
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/roq/conf/restable.h"
#include "base/roq/place/resreq.h"
#include "base/roq/place/tcleval.h"
#include "util/logger.h"
#include "util/strutil.h"

namespace {

enum { NAME_MAX_LEN = 511, PIECE_MAX = 1024 };

const char* const kStatusWords[] = {"ok",     "busy",   "lockU",  "lockW",   "lock",   "lockM",
                                    "lockUW", "lockUM", "lockWM", "lockUWM", "unavail"};

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
    char buf[PIECE_MAX * 4 + 64];
    va_list ap;
    va_start(ap, format);
    vsnprintf(buf, sizeof buf, format, ap);
    va_end(ap);
    return buf;
}

// The value as literal text inside a double-quoted Tcl word.
std::string tclQuoted(const std::string& value) {
    std::string out;
    for (unsigned char c : value) {
        if (c == '\\' || c == '[' || c == ']' || c == '$' || c == '"') {
            out += '\\';
            out += static_cast<char>(c);
        } else if (c < 0x20 || c == 0x7f) {
            char oct[8];
            snprintf(oct, sizeof oct, "\\%03o", c);
            out += oct;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

bool isNameChar(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '~';
}

// Reads a name at *p (letters, digits, "_", "~"); false when over 511.
bool readName(const char*& p, std::string* name) {
    const char* s = p;
    while (isNameChar(*p))
        p++;
    if (p - s > NAME_MAX_LEN)
        return false;
    name->assign(s, static_cast<size_t>(p - s));
    return true;
}

void skipSpaces(const char*& p) {
    while (*p == ' ')
        p++;
}

// The string comparison of the expression form after a string resource.
int stringComparison(const char*& p, const sharedInfo* info, int idx, selectOut& out) {
    skipSpaces(p);
    if (p[0] == '\0' || p[1] == '\0')
        return RR_SYNTAX;
    const char* op = nullptr;
    if (p[0] == '=' && p[1] == '=') {
        op = "eq";
        p += 2;
    } else if (p[0] == '!' && p[1] == '=') {
        op = "ne";
        p += 2;
    } else if (p[0] == '>' && p[1] == '=') {
        op = "ge";
        p += 2;
    } else if (p[0] == '<' && p[1] == '=') {
        op = "le";
        p += 2;
    } else if (p[0] == '<') {
        op = "lt";
        p += 1;
    } else if (p[0] == '>') {
        op = "gt";
        p += 1;
    } else {
        return RR_SYNTAX;
    }
    skipSpaces(p);
    std::string value;
    if (*p == '\'') {
        const char* s = ++p;
        while (*p && *p != '\'')
            p++;
        if (p - s > NAME_MAX_LEN)
            return RR_BAD_VALUE;
        value.assign(s, static_cast<size_t>(p - s));
        if (*p == '\'')
            p++;
    } else if (!readName(p, &value)) {
        return RR_BAD_VALUE;
    }
    if (value.empty() || checkStringValue(value.c_str(), info, idx) < 0)
        return RR_BAD_VALUE;
    std::string piece =
        fmt("[%s \"%s\" \"%s\"]", info->resTable[idx].name, op, tclQuoted(value).c_str());
    if (piece.size() >= PIECE_MAX || !out.add(piece))
        return RR_BAD_VALUE;
    return 0;
}

// defined(name), or any leading part of "defined".
int definedCall(const std::string& word, const char*& p, const sharedInfo* info, selectOut& out) {
    if (word.size() > strlen("defined") || strncmp(word.c_str(), "defined", word.size()) != 0)
        return RR_BAD_NAME;
    skipSpaces(p);
    if (*p != '(')
        return RR_SYNTAX;
    p++;
    skipSpaces(p);
    std::string name;
    if (!readName(p, &name))
        return RR_BAD_VALUE;
    int idx = resNameToIndex(name.c_str());
    if (idx < 0 || idx >= info->nRes || tclNameSkipped(info->resTable[idx].name))
        return RR_BAD_NAME;
    std::string piece = fmt("[%s \"%s\" ]", "defined", tclQuoted(info->resTable[idx].name).c_str());
    if (piece.size() >= PIECE_MAX || !out.add(piece))
        return RR_BAD_VALUE;
    skipSpaces(p);
    if (*p != ')')
        return RR_SYNTAX;
    p++;
    return 0;
}

}  // namespace

int countSelectPieces_(const char* text) {
    int n = 0;
    for (const char* p = text; *p;) {
        while (*p == ',')
            p++;
        if (*p == '\0')
            break;
        n++;
        while (*p && *p != ',')
            p++;
    }
    return n;
}

int parseSelectPieces_(char* text, resVal* rv, const sharedInfo* info, int options, int pieces,
                       selectPieceParser parse, const char* joiner, const char* fname,
                       std::string* combined) {
    rv->xorExprs = static_cast<char**>(calloc(static_cast<size_t>(pieces) + 1, sizeof(char*)));
    if (rv->xorExprs == nullptr)
        return RR_NO_MEM;
    auto fail = [rv](int rc) {
        for (char** x = rv->xorExprs; *x != nullptr; x++)
            free(*x);
        free(rv->xorExprs);
        rv->xorExprs = nullptr;
        return rc;
    };
    int k = 0;
    char* save = nullptr;
    for (char* piece = strtok_r(text, ",", &save); piece != nullptr;
         piece = strtok_r(nullptr, ",", &save)) {
        resVal tmp = {};
        initResVal(&tmp);
        const size_t len = strlen(piece);
        const size_t cap = len * 3 + 1 > 552 ? len * 3 + 1 : 552;
        tmp.selectStr = static_cast<char*>(calloc(cap, 1));
        tmp.selectCap = static_cast<int>(cap);
        if (tmp.selectStr == nullptr || tmp.siblingUsage == nullptr ||
            setDefaultResVal(&tmp, info, options) < 0) {
            freeResVal(&tmp);
            return fail(RR_NO_MEM);
        }
        std::string untranslated = piece;
        int rc = parse(piece, &tmp, info, 0, options);
        if (rc != 0) {
            freeResVal(&tmp);
            return fail(rc);
        }
        rv->xorExprs[k] = strdup(tmp.selectStr);
        freeResVal(&tmp);
        if (rv->xorExprs[k] == nullptr)
            return fail(RR_NO_MEM);
        if (logClass & (LC_SCHED | LC_TRACE))
            nq_logmsg(LOG_DEBUG3, "%s: xorExprs[%d] = %s", fname, k, rv->xorExprs[k]);
        *combined += k == 0 ? "(" + untranslated + ")" : joiner + ("(" + untranslated + ")");
        k++;
    }
    rv->flags |= RV_XOR;
    return 0;
}

int parseSelect(char* text, resVal* rv, const sharedInfo* info, int xorAllowed, int options) {
    if (text == nullptr)
        return 0;
    tclSelectRequestBegins();
    if (logClass & (LC_SCHED | LC_TRACE))
        nq_logmsg(LOG_DEBUG3, "%s: resReq=%s", "parseSelect", text);
    std::string combined;
    const char* select = text;
    if (xorAllowed && *text != '\0') {
        int pieces = countSelectPieces_(text);
        if (logClass & (LC_SCHED | LC_TRACE))
            nq_logmsg(LOG_DEBUG3, "%s: numXorExprs = %d", "parseSelect", pieces);
        if (pieces >= 2) {
            int rc = parseSelectPieces_(text, rv, info, options, pieces, parseSelect, "||",
                                        "parseSelect", &combined);
            if (rc != 0) {
                rv->selectStr[0] = '\0';
                return rc;
            }
            if (logClass & (LC_SCHED | LC_TRACE))
                nq_logmsg(LOG_DEBUG3, "%s: new selectStr=%s", "parseSelect", combined.c_str());
            select = combined.c_str();
        } else if (strchr(text, ',') != nullptr) {
            rv->selectStr[0] = '\0';
            return RR_SYNTAX;
        }
    }
    int rc = 0;
    switch (classifySelect(select)) {
        case 0:
            rc = oldSelectToTclExpr(select, rv, info);
            break;
        case 1:
            rc = selectToTclExpr(select, rv, info);
            break;
        default:
            rc = oldSelectToTclExpr(select, rv, info);
            if (rc == RR_SYNTAX)
                rc = selectToTclExpr(select, rv, info);
            break;
    }
    if (rc != 0)
        rv->selectStr[0] = '\0';
    return rc;
}

int classifySelect(const char* text) {
    if (strchr(text, ':') != nullptr)
        return 0;
    if (strpbrk(text, " ()|!><&+*/") != nullptr)
        return 1;
    const char* eq = strchr(text, '=');
    if (eq != nullptr && eq[1] == '=')
        return 1;
    return 2;
}

int selectToTclExpr(const char* text, resVal* rv, const sharedInfo* info) {
    selectOut out(rv);
    if (!out.add("expr "))
        return RR_BAD_VALUE;
    const char* p = text;
    while (*p) {
        if (out.full())
            return RR_SYNTAX;
        const char c = *p;
        if (c == ' ') {
            p++;
        } else if (strchr("()=!><|&+-*/.", c) != nullptr ||
                   isdigit(static_cast<unsigned char>(c))) {
            // Spaces are dropped, so "* *" or "< <" would reach Tcl as its
            // power or shift operator, whose big-integer results let one
            // request occupy the daemon for minutes ("2**2**26").
            if ((c == '*' || c == '<') && out.endsWith(c == '*' ? "*" : "<"))
                return RR_SYNTAX;
            if (!out.add(std::string(1, c)))
                return RR_BAD_VALUE;
            p++;
        } else if (isalpha(static_cast<unsigned char>(c))) {
            std::string name;
            if (!readName(p, &name))
                return RR_BAD_VALUE;
            int idx = resNameToIndex(name.c_str());
            int rc = 0;
            if (idx >= 0 && idx < info->nRes &&
                (tclNameSkipped(name.c_str()) || tclNameSkipped(info->resTable[idx].name)))
                return RR_BAD_NAME;
            if (idx >= 0 && idx < info->nRes && info->resTable[idx].valueType != RES_STRING) {
                if (!out.add(name + "()"))
                    return RR_BAD_VALUE;
            } else if (idx >= 0 && idx < info->nRes) {
                rc = stringComparison(p, info, idx, out);
            } else {
                rc = definedCall(name, p, info, out);
            }
            if (rc != 0)
                return rc;
        } else {
            return RR_SYNTAX;
        }
    }
    rv->flags |= RV_SELECT;
    return 0;
}

int oldSelectToTclExpr(const char* text, resVal* rv, const sharedInfo* info) {
    const char* q = text;
    while (*q == ' ')
        q++;
    if (*q == '\0')
        return 0;
    if (*text == ':' || *text == '=')
        return RR_SYNTAX;
    selectOut out(rv);
    if (!out.add("expr "))
        return RR_BAD_VALUE;
    std::string copy = text;
    char* cursor = &copy[0];
    while (*cursor) {
        char* tok = getNextKeyToken_(&cursor);
        if (tok == nullptr) {
            if (*cursor == '\0' || ((*cursor == ':' || *cursor == '=') && cursor[1] == '\0'))
                break;
            return RR_BAD_VALUE;  // a word over the token reader's limit
        }
        if (out.full())
            return RR_SYNTAX;
        std::string word = tok;
        if (isdigit(static_cast<unsigned char>(word[0])))
            return RR_SYNTAX;
        if (word == "-") {
            if (!out.add("[type \"eq\" \"any\"] &&"))
                return RR_BAD_VALUE;
            continue;
        }
        bool negated = false;
        if (word[0] == '-') {
            negated = true;
            word.erase(0, 1);
        }
        int idx = resNameToIndex(word.c_str());
        if (idx < 0 || idx >= info->nRes || tclNameSkipped(word.c_str()) ||
            tclNameSkipped(info->resTable[idx].name))
            return RR_BAD_NAME;
        const resourceDef& def = info->resTable[idx];
        bool hasValue = *cursor == '=';
        std::string value;
        if (hasValue) {
            char* v = getNextKeyToken_(&cursor);
            if (v != nullptr)
                value = v;
        }
        std::string piece;
        if (def.valueType == RES_BOOLEAN) {
            piece = fmt("%s%s()&&", negated ? "!" : "", def.name);
        } else if (def.valueType == RES_NUMERIC) {
            if (negated)
                return RR_SYNTAX;
            if (hasValue) {
                if (!isFloatString_(value.c_str()))
                    return RR_BAD_VALUE;
                float f = static_cast<float>(atof(value.c_str()));
                if (f < 0)
                    return RR_BAD_VALUE;
                if (def.flags & RESF_DYNAMIC)
                    rv->usageValue[idx] = f;
                piece = fmt(def.orderType == RES_INCR ? "%s()<=%6.2f&&" : "%s()>=%6.2f&&", def.name,
                            static_cast<double>(f));
            } else if (idx == 7) {
                rv->usageValue[7] = 5.0f;
                piece = fmt("%s()>=%6.2f&&", def.name, 5.0);
            } else {
                piece = fmt("%s()&&", def.name);
            }
        } else if (def.valueType == RES_STRING) {
            if (!hasValue)
                return RR_SYNTAX;
            if (checkStringValue(value.c_str(), info, idx) < 0)
                return RR_BAD_VALUE;
            piece = fmt("[%s \"eq\" \"%s\"]&&", def.name, tclQuoted(value).c_str());
        }
        if (piece.size() >= PIECE_MAX || !out.add(piece))
            return RR_BAD_VALUE;
    }
    if (out.endsWith("&&"))
        out.cut(2);
    else if (!out.add("1"))
        return RR_BAD_VALUE;
    rv->flags |= RV_SELECT;
    return 0;
}

int checkStringValue(const char* value, const sharedInfo* info, int resIndex) {
    if (strcmp(value, "any") == 0 || strcmp(value, "local") == 0)
        return 0;
    const char* name = info->resTable[resIndex].name;
    if (strcmp(name, "type") == 0) {
        for (int i = 0; i < info->nTypes; i++)
            if (strcmp(info->hostTypes[i], value) == 0)
                return 0;
        return -1;
    }
    if (strcmp(name, "model") == 0) {
        for (int i = 0; i < info->nModels; i++)
            if (strcmp(info->hostModels[i], value) == 0)
                return 0;
        return -1;
    }
    if (strcmp(name, "status") == 0) {
        for (const char* w : kStatusWords)
            if (strcmp(w, value) == 0)
                return 0;
        return -1;
    }
    return 0;
}
