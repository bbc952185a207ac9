// The strict select syntax: every name is checked against the resource
// table and the text is normalised for the typed engine, which parses it
// again per host.  Unlike the legacy translation every refusal leaves a
// precise text behind.
//
// String values are written back inside double quotes for the typed engine;
// a value holding a double quote, a backslash or a control character could
// end its quotes early and add terms of its own, so such values are refused.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/roq/conf/restable.h"
#include "base/roq/place/newparser.h"
#include "base/roq/place/resreq.h"
#include "util/logger.h"

namespace {

enum { NAME_LIMIT = 512, PIECE_LIMIT = 1024 };

const char kUnknownName[] =
    "Error near \"%s\" : incorrect section name, resource name, or resource function name";

bool resourceTrace() {
    return (logClass & (LC_TRACE | LC_RESOURCE)) != 0;
}

bool isNameChar(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '~';
}

bool isValueChar(char c) {
    return isNameChar(c) || c == '.';
}

bool quotableValue(const std::string& v) {
    for (unsigned char c : v)
        if (c == '"' || c == '\\' || c < 0x20 || c == 0x7f)
            return false;
    return true;
}

void skipSpaces(const char*& p) {
    while (*p == ' ')
        p++;
}

// A string comparison after the string resource idx; p stands after the name.
int stringComparison(const char*& p, const char* whole, const sharedInfo* info, int idx,
                     selectOut& out) {
    const char* resName = info->resTable[idx].name;
    skipSpaces(p);
    if (p[0] == '\0' || p[1] == '\0') {
        setResReqError("Error near \"%s\" : incorrect operator or operand", whole);
        return RR_SYNTAX;
    }
    std::string op;
    if ((p[0] == '=' || p[0] == '!' || p[0] == '>' || p[0] == '<') && p[1] == '=')
        op.assign(p, 2);
    else if (p[0] == '=' || p[0] == '<' || p[0] == '>')
        op.assign(p, 1);
    else {
        setResReqError("Error near \"%c\" : incorrect operator usage", p[0]);
        return RR_SYNTAX;
    }
    p += op.size();
    skipSpaces(p);
    std::string value;
    if (*p == '\'') {
        const char* s = ++p;
        while (*p && *p != '\'')
            p++;
        value.assign(s, static_cast<size_t>(p - s));
        if (*p != '\'') {
            setResReqError("Error near \"%s\" : unmatched \"%s\"", value.c_str(), "'");
            return RR_BAD_VALUE;
        }
        p++;
    } else {
        const char* s = p;
        while (isValueChar(*p))
            p++;
        value.assign(s, static_cast<size_t>(p - s));
    }
    if (value.size() >= NAME_LIMIT) {
        setResReqError("Error near \"%s\" : incorrect value for \"%s\"", value.c_str(), resName);
        return RR_BAD_VALUE;
    }
    if (value.empty()) {
        setResReqError("Error near \"%s\" : missing value", resName);
        return RR_BAD_VALUE;
    }
    if (!quotableValue(value) || checkStringValue(value.c_str(), info, idx) < 0) {
        setResReqError("Error near \"%s\" : incorrect value for \"%s\"", value.c_str(), resName);
        return RR_BAD_VALUE;
    }
    const bool plain = value == "any" || value == "local";
    const std::string piece = plain ? std::string(resName) + " " + op + " " + value + " "
                                    : std::string(resName) + " " + op + " \"" + value + "\" ";
    if (piece.size() >= PIECE_LIMIT || !out.add(piece)) {
        if (plain)
            setResReqError("Error near \"%s\" : incorrect value", value.c_str());
        else
            setResReqError("Error near \"%s\" : incorrect value for \"%s\"", value.c_str(),
                           resName);
        return RR_BAD_VALUE;
    }
    return 0;
}

// "defined(name)", where the word read is "defined" or a leading part of it.
int definedCall(const std::string& word, const char*& p, const sharedInfo* info, selectOut& out) {
    skipSpaces(p);
    if (*p != '(') {
        if (word == "defined")
            setResReqError("Error near \"%s\" : missing '(' or ')'", "defined");
        else
            setResReqError(kUnknownName, word.c_str());
        return RR_SYNTAX;
    }
    p++;
    skipSpaces(p);
    const char* s = p;
    while (isNameChar(*p))
        p++;
    const std::string arg(s, static_cast<size_t>(p - s));
    if (arg.size() >= NAME_LIMIT) {
        setResReqError(kUnknownName, arg.c_str());
        return RR_BAD_VALUE;
    }
    // At the end of the text the character found is shown as nothing.
    const std::string found(p, *p != '\0' ? 1 : 0);
    if (arg.empty()) {
        setResReqError("Error in defined() near \"%s\"", found.c_str());
        return RR_BAD_VALUE;
    }
    skipSpaces(p);
    if (*p != ')') {
        const std::string next(p, *p != '\0' ? 1 : 0);
        setResReqError("Error in defined() near \"%s\", Expected \")\"", next.c_str());
        return RR_DEFINED_PAREN;
    }
    const int idx = resNameToIndex(arg.c_str());
    if (idx < 0 || idx >= info->nRes) {
        setResReqError("Error in defined() near \"%s\"", arg.c_str());
        return RR_BAD_NAME;
    }
    const char* name = info->resTable[idx].name;
    if (!out.add(std::string("defined(") + name + ")")) {
        setResReqError("Error near \"%s\" : incorrect value", name);
        return RR_BAD_VALUE;
    }
    p++;
    return 0;
}

}  // namespace

int translateSelectStrict(const char* text, resVal* rv, const sharedInfo* info) {
    selectOut out(rv);
    const char* p = text;
    while (*p) {
        if (out.full()) {
            setResReqError("Select string is too long");
            return RR_SYNTAX;
        }
        const char c = *p;
        if (c == ' ') {
            p++;
        } else if (strchr("()=!><|&+-*/.", c) != nullptr ||
                   isdigit(static_cast<unsigned char>(c))) {
            if (!out.add(std::string(1, c))) {
                setResReqError("Select string is too long");
                return RR_BAD_VALUE;
            }
            p++;
        } else if (isalpha(static_cast<unsigned char>(c))) {
            const bool afterDigit = p > text && isdigit(static_cast<unsigned char>(p[-1]));
            const char* s = p;
            while (isNameChar(*p))
                p++;
            const std::string name(s, static_cast<size_t>(p - s));
            if (name.size() >= NAME_LIMIT) {
                setResReqError("Error near \"%s\" : name is too long", name.c_str());
                return RR_BAD_VALUE;
            }
            if (afterDigit) {
                setResReqError("Error near \"%s\" : incorrect number", name.c_str());
                return RR_SYNTAX;
            }
            const int idx = resNameToIndex(name.c_str());
            int rc = 0;
            if (idx >= 0 && idx < info->nRes) {
                const int type = info->resTable[idx].valueType;
                if (type == RES_NUMERIC || type == RES_BOOLEAN) {
                    if (!out.add(name)) {
                        setResReqError("Select string is too long");
                        return RR_BAD_VALUE;
                    }
                } else if (type == RES_STRING) {
                    rc = stringComparison(p, text, info, idx, out);
                }
            } else if (name.size() <= strlen("defined") &&
                       strncmp(name.c_str(), "defined", name.size()) == 0) {
                rc = definedCall(name, p, info, out);
            } else {
                setResReqError(kUnknownName, name.c_str());
                rc = RR_BAD_NAME;
            }
            if (rc != 0)
                return rc;
        } else {
            setResReqError("Error near \"%c\" : incorrect usage", c);
            return RR_SYNTAX;
        }
    }
    rv->flags |= RV_SELECT;
    return 0;
}

int parseSelect_New(char* text, resVal* rv, const sharedInfo* info, int xorAllowed, int options) {
    static const char fname[] = "parseSelect_New";
    if (text == nullptr)
        return 0;
    selectRequestBegins();
    if (resourceTrace())
        nq_logmsg(LOG_DEBUG2, "%s: orignal resReq = <%s>", fname, text);
    if (strcmp(text, "-") == 0 || strcmp(text, "-:server") == 0) {
        snprintf(rv->selectStr, static_cast<size_t>(rv->selectCap), "%s",
                 text[1] == '\0' ? "type == any" : "type == any && server");
        rv->flags |= RV_SELECT;
        return 0;
    }
    std::string combined;
    const char* select = text;
    if (xorAllowed && *text != '\0') {
        const int pieces = countSelectPieces_(text);
        if (resourceTrace())
            nq_logmsg(LOG_DEBUG3, "%s: numXorExprs = %d", fname, pieces);
        if (pieces >= 2) {
            int rc = parseSelectPieces_(text, rv, info, options, pieces, parseSelect_New, " || ",
                                        fname, &combined);
            if (rc != 0) {
                if (rc == RR_NO_MEM)
                    setResReqError("Memory allocation fail");
                rv->selectStr[0] = '\0';
                return rc;
            }
            if (logClass & (LC_SCHED | LC_TRACE))
                nq_logmsg(LOG_DEBUG3, "%s: new selectStr = <%s>", fname, combined.c_str());
            // The joined pieces may outgrow the buffer sized for the text.
            const size_t need = combined.size() * 3 + 1;
            if (static_cast<size_t>(rv->selectCap) < need) {
                char* grown = static_cast<char*>(realloc(rv->selectStr, need));
                if (grown == nullptr) {
                    setResReqError("Memory allocation fail");
                    rv->selectStr[0] = '\0';
                    return RR_NO_MEM;
                }
                rv->selectStr = grown;
                rv->selectCap = static_cast<int>(need);
            }
            select = combined.c_str();
        } else if (strchr(text, ',') != nullptr) {
            setResReqError("Error near \",\" : incorrect XOR usage");
            rv->selectStr[0] = '\0';
            return RR_SYNTAX;
        }
    }
    const int rc = translateSelectStrict(select, rv, info);
    if (rc != 0)
        rv->selectStr[0] = '\0';
    return rc;
}
