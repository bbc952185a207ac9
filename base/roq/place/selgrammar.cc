// The strict select grammar: a hand-written lexer and a recursive-descent
// parser with one token of look-ahead that builds the typed graph.  Every
// failure leaves one error in the parser state; nodes made before it stay
// until the next collection.
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <new>

#include "base/roq/place/selengine.h"
#include "util/logger.h"

namespace {

bool isBlank(char c) {
    return c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r' || c == ' ';
}

bool isDigit(char c) {
    return c >= '0' && c <= '9';
}

bool isNameStart(char c) {
    return isalpha(static_cast<unsigned char>(c)) || c == '_';
}

// One token, the length and sub-code left in the record.
int scan(lexState* lex) {
    const std::string& t = lex->text;
    size_t p = lex->pos + static_cast<size_t>(lex->length);
    while (p < t.size() && isBlank(t[p]))
        p++;
    lex->pos = p;
    lex->subCode = 2;
    if (p >= t.size()) {
        lex->length = 0;
        return TK_END;
    }
    const char c = t[p];
    auto len = [&](size_t n) { lex->length = static_cast<int>(n); };
    if (isDigit(c)) {
        size_t e = p;
        while (e < t.size() && isDigit(t[e]))
            e++;
        bool dot = false;
        if (e < t.size() && t[e] == '.') {
            dot = true;
            e++;
            while (e < t.size() && isDigit(t[e]))
                e++;
        }
        len(e - p);
        if (c == '0' && e - p > 1 && (!dot || t[p + 1] != '.')) {
            lex->subCode = 3;
            return TK_BAD;
        }
        return TK_NUMBER;
    }
    if (isNameStart(c)) {
        size_t e = p;
        while (e < t.size() && (isalnum(static_cast<unsigned char>(t[e])) || t[e] == '_'))
            e++;
        len(e - p);
        return TK_NAME;
    }
    if (c == '\'' || c == '"') {
        size_t e = p + 1;
        for (;; e++) {
            if (e >= t.size()) {
                len(e - p);
                lex->subCode = 4;
                return TK_BAD;
            }
            const unsigned char b = static_cast<unsigned char>(t[e]);
            if (b < 0x20 || b >= 0x80) {
                len(e - p);
                lex->subCode = 6;
                return TK_BAD;
            }
            if (b == '\'' || b == '"')
                break;
        }
        len(e + 1 - p);
        if (t[e] != c) {
            lex->subCode = 5;
            return TK_BAD;
        }
        return TK_STRING;
    }
    const char n = p + 1 < t.size() ? t[p + 1] : '\0';
    auto one = [&](int tok) {
        len(1);
        return tok;
    };
    auto two = [&](int tok) {
        len(2);
        return tok;
    };
    switch (c) {
        case '!':
            return n == '=' ? two(TK_NE) : one(TK_NOT);
        case '&':
            return n == '&' ? two(TK_AND) : one(TK_BAD);
        case '|':
            return n == '|' ? two(TK_OR) : one(TK_BAD);
        case '(':
            return one(TK_LPAREN);
        case ')':
            return one(TK_RPAREN);
        case '*':
            return one(TK_TIMES);
        case '+':
            return one(TK_PLUS);
        case ',':
            return one(TK_COMMA);
        case '-':
            return one(TK_MINUS);
        case '/':
            return one(TK_DIVIDE);
        case '<':
            return n == '=' ? two(TK_LE) : one(TK_LT);
        case '=':
            return n == '=' ? two(TK_EQ) : one(TK_EQ);
        case '>':
            return n == '=' ? two(TK_GE) : one(TK_GT);
        default:
            // The length stays the previous token's, as the message quotes it.
            return TK_BAD;
    }
}

class Parser {
  public:
    explicit Parser(parserState* s) : s_(s) {}
    exprNode* section();

  private:
    parserState* s_;

    int tok() const { return s_->token; }
    // Reads the next token; false (with the lexer error) on an incorrect one.
    bool next() {
        s_->token = s_->lexer->scanner(s_->lexer);
        if (s_->token == TK_BAD) {
            setCodeError(&s_->error, EK_LEXER, s_->lexer->subCode);
            return false;
        }
        return true;
    }
    exprNode* expected(int want) {
        if (s_->token == TK_BAD)
            setCodeError(&s_->error, EK_LEXER, s_->lexer->subCode);
        else
            setCodeError(&s_->error, EK_SYNTAX, EC_EXPECTED, s_->token, want);
        return nullptr;
    }
    std::string tokenText() const {
        const lexState* l = s_->lexer;
        return l->text.substr(l->pos, static_cast<size_t>(l->length));
    }
    // Both operands of a logical operator must be Boolean or numeric.
    bool logicalOperands(exprNode* e, exprNode* r, int op) {
        if ((e->type == VT_BOOLEAN || e->type == VT_NUMERIC) &&
            (r->type == VT_BOOLEAN || r->type == VT_NUMERIC))
            return true;
        if (const char* n = unknownCallName(r))
            setTextError(&s_->error, EK_SYNTAX, EC_UNKNOWN_NAME, n);
        else if (const char* m = unknownCallName(e))
            setTextError(&s_->error, EK_SYNTAX, EC_UNKNOWN_NAME, m);
        else
            setCodeError(&s_->error, EK_TYPE, EC_OPERAND_TYPE, op, VT_BOOLEAN, e->type, r->type);
        return false;
    }
    exprNode* disj();
    exprNode* logical(int token, int op);
    exprNode* relation();
    exprNode* sum();
    exprNode* arithmetic(exprNode* (Parser::*operand)(), int tokA, int opA, int tokB, int opB);
    exprNode* product();
    exprNode* factor();
    exprNode* primary();
    exprNode* name();
    exprNode* args();
};

exprNode* Parser::section() {
    if (tok() == TK_BAD)
        return expected(0);
    exprNode* e = disj();
    if (e == nullptr)
        return nullptr;
    while (tok() == TK_COMMA) {
        if (!next())
            return nullptr;
        exprNode* r = disj();
        if (r == nullptr || !logicalOperands(e, r, OP_COMMA))
            return nullptr;
        if ((e = castToBoolean(s_, e)) == nullptr || (r = castToBoolean(s_, r)) == nullptr)
            return nullptr;
        // With sharing on, the constructors return an equal comma call.
        e = makeXorCall(s_, e, r);
        if (e == nullptr)
            return nullptr;
    }
    if (tok() != TK_END)
        return expected(TK_END_OR_OP);
    if ((e = castToBoolean(s_, e)) == nullptr)
        return nullptr;
    if (s_->hashing)
        foldConstants(s_, e);
    return e;
}

exprNode* Parser::disj() {
    return logical(TK_OR, OP_OR);
}

exprNode* Parser::logical(int token, int op) {
    exprNode* e = token == TK_OR ? logical(TK_AND, OP_AND) : relation();
    while (e != nullptr && tok() == token) {
        if (!next())
            return nullptr;
        exprNode* r = token == TK_OR ? logical(TK_AND, OP_AND) : relation();
        if (r == nullptr || !logicalOperands(e, r, op))
            return nullptr;
        e = makeOpNode(s_, VT_BOOLEAN, op, e, r);
    }
    return e;
}

exprNode* Parser::relation() {
    exprNode* e = sum();
    if (e == nullptr)
        return nullptr;
    int op;
    switch (tok()) {
        case TK_GE:
            op = OP_GE;
            break;
        case TK_GT:
            op = OP_GT;
            break;
        case TK_LE:
            op = OP_LE;
            break;
        case TK_LT:
            op = OP_LT;
            break;
        case TK_EQ:
            op = OP_EQ;
            break;
        case TK_NE:
            op = OP_NE;
            break;
        default:
            return e;
    }
    if (!next())
        return nullptr;
    exprNode* r = sum();
    return r != nullptr ? makeOpNode(s_, VT_BOOLEAN, op, e, r) : nullptr;
}

exprNode* Parser::sum() {
    return arithmetic(&Parser::product, TK_PLUS, OP_ADD, TK_MINUS, OP_SUB);
}

// One left-associative arithmetic level: operands of the next level joined
// by either of its two operators.
exprNode* Parser::arithmetic(exprNode* (Parser::*operand)(), int tokA, int opA, int tokB, int opB) {
    exprNode* e = (this->*operand)();
    while (e != nullptr && (tok() == tokA || tok() == tokB)) {
        const int op = tok() == tokA ? opA : opB;
        if (!next())
            return nullptr;
        exprNode* r = (this->*operand)();
        if (r == nullptr)
            return nullptr;
        e = makeOpNode(s_, VT_NUMERIC, op, e, r);
    }
    return e;
}

exprNode* Parser::factor() {
    int prefix = OP_NONE;
    if (tok() == TK_MINUS || tok() == TK_NOT) {
        prefix = tok() == TK_MINUS ? OP_NEG : OP_NOT;
        if (!next())
            return nullptr;
    }
    exprNode* e = primary();
    if (e == nullptr || prefix == OP_NONE)
        return e;
    return prefix == OP_NEG ? makeOpNode(s_, VT_NUMERIC, OP_NEG, e, nullptr)
                            : makeOpNode(s_, VT_BOOLEAN, OP_NOT, e, nullptr);
}

exprNode* Parser::product() {
    return arithmetic(&Parser::factor, TK_TIMES, OP_MUL, TK_DIVIDE, OP_DIV);
}

exprNode* Parser::primary() {
    switch (tok()) {
        case TK_NUMBER: {
            nodeValue v{};
            v.num = static_cast<float>(atof(tokenText().c_str()));
            exprNode* e = makeConstNode(s_, VT_NUMERIC, v, nodeExtra{});
            return e != nullptr && next() ? e : nullptr;
        }
        case TK_STRING: {
            const std::string t = tokenText();
            const std::string inner = t.substr(1, t.size() - 2);
            nodeValue v{};
            v.text = const_cast<char*>(inner.c_str());
            exprNode* e = makeConstNode(s_, VT_STRING, v, nodeExtra{});
            return e != nullptr && next() ? e : nullptr;
        }
        case TK_NAME:
            return name();
        case TK_LPAREN: {
            if (s_->nesting >= SEL_MAX_DEPTH) {
                setCodeError(&s_->error, EK_SYNTAX, EC_BAD_TOKEN);
                return nullptr;
            }
            if (!next())
                return nullptr;
            s_->nesting++;
            exprNode* e = disj();
            s_->nesting--;
            if (e == nullptr)
                return nullptr;
            if (tok() != TK_RPAREN)
                return expected(TK_RPAREN);
            return next() ? e : nullptr;
        }
        default:
            return expected(TK_OPERAND);
    }
}

exprNode* Parser::name() {
    const std::string text = tokenText();
    const parserSymbol* sym = s_->lookup != nullptr ? s_->lookup(text.c_str()) : nullptr;
    if (sym == nullptr) {
        setTextError(&s_->error, EK_SYNTAX, EC_UNKNOWN_NAME, text.c_str());
        return nullptr;
    }
    nodeValue v{};
    v.text = const_cast<char*>(text.c_str());
    nodeExtra x{};
    if (sym->kind == VT_RESERVED) {
        exprNode* e = makeConstNode(s_, VT_RESERVED, v, x);
        return e != nullptr && next() ? e : nullptr;
    }
    x.symNo = sym->seq;
    exprNode* vars = makeConstNode(s_, VT_VARS, v, x);
    if (vars == nullptr || !next())
        return nullptr;
    exprNode* list = nullptr;
    if (tok() == TK_LPAREN) {
        if (s_->nesting >= SEL_MAX_DEPTH) {
            setCodeError(&s_->error, EK_SYNTAX, EC_BAD_TOKEN);
            return nullptr;
        }
        if (!next())
            return nullptr;
        s_->nesting++;
        list = args();
        s_->nesting--;
        if (list == nullptr)
            return nullptr;
        if (tok() != TK_RPAREN)
            return expected(TK_RPAREN);
        if (!next())
            return nullptr;
    }
    exprNode* l = makeOpNode(s_, VT_ARGS, OP_ARGS, vars, list);
    if (l == nullptr)
        return nullptr;
    if (text == "defined" || text == "defined2") {
        if (l->value.count != 2) {
            setCodeError(&s_->error, EK_SYNTAX, EC_DEFINED_ARGS, 1, l->value.count - 1);
            s_->error.text = text;
            return nullptr;
        }
        exprNode* arg = l->right;
        if (const char* unknown = unknownCallName(arg)) {
            setTextError(&s_->error, EK_SYNTAX, EC_UNKNOWN_NAME, unknown);
            return nullptr;
        }
        exprNode* argName = arg->op == OP_CALL && arg->right != nullptr && arg->right->op == OP_ARGS
                                ? arg->right->left
                                : nullptr;
        if (argName == nullptr || argName->op != OP_CONST || argName->type != VT_VARS) {
            // Only a plain name can be asked about.
            const int found = arg->op == OP_CONST && arg->type == VT_NUMERIC  ? TK_NUMBER
                              : arg->op == OP_CONST && arg->type == VT_STRING ? TK_STRING
                                                                              : TK_BAD;
            setCodeError(&s_->error, EK_SYNTAX, EC_EXPECTED, found, TK_NAME);
            return nullptr;
        }
        l->right = argName;
    }
    nodeValue fv{};
    fv.fname = sym->cbName;
    nodeExtra fx{};
    fx.fn = sym->cb;
    exprNode* fn = makeConstNode(s_, VT_FUNCTION, fv, fx);
    return fn != nullptr ? makeOpNode(s_, sym->kind, OP_CALL, fn, l) : nullptr;
}

exprNode* Parser::args() {
    exprNode* e = disj();
    while (e != nullptr && tok() == TK_COMMA) {
        if (!next())
            return nullptr;
        exprNode* r = disj();
        if (r == nullptr)
            return nullptr;
        e = makeOpNode(s_, VT_ARGS, OP_ARGS, e, r);
    }
    return e;
}

}  // namespace

int scanToken(lexState* lex) {
    return scan(lex);
}

const char* tokenDisplayName(int token) {
    static const char* const kNames[TK_COUNT] = {
        "incorrect token",
        "end of section",
        "\",\"",
        "\"||\"",
        "\"&&\"",
        "\">=\"",
        "\">\"",
        "\"<=\"",
        "\"<\"",
        "\"==\"",
        "\"!=\"",
        "\"+\"",
        "\"-\"",
        "\"!\"",
        "\"*\"",
        "\"/\"",
        "number",
        "string",
        "name",
        "\"(\"",
        "\")\"",
        "end of section or operator",
        "number, string, name, or \"(\"",
    };
    return token >= 0 && token < TK_COUNT ? kNames[token] : "";
}

selectRoot* parseNQXSelect(const char* text) {
    parserState* s = parserStateOf_();
    if (s == nullptr) {
        nq_logmsg(LOG_ERR, "NQX new parser has not been initialized correctly. ");
        return nullptr;
    }
    if (text == nullptr) {
        nq_logmsg(LOG_ERR, "parseNQXSelect() do not accept NULL pointer as select string");
        return nullptr;
    }
    s->error = parseError();
    delete s->lexer;
    s->lexer = new (std::nothrow) lexState;
    if (s->lexer == nullptr) {
        setSysError(&s->error, ENOMEM);
        return nullptr;
    }
    try {
        s->lexer->text = text;
    } catch (const std::bad_alloc&) {
        setSysError(&s->error, ENOMEM);
        return nullptr;
    }
    s->lexer->scanner = scanToken;
    s->nesting = 0;
    s->token = s->lexer->scanner(s->lexer);
    Parser p(s);
    exprNode* e = p.section();
    return e != nullptr ? newSelectRoot(s, e) : nullptr;
}
