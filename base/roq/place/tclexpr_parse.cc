// The direct evaluator's first stage: the expression text read into tokens
// as Tcl's lexer and word substitution would read it, numbers as Tcl 8.6
// reads its literals, the registered functions and commands it names
// entered in the program once each.  A text the evaluator does not read
// (see tclexpr.h) is refused here, and left to Tcl.
#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/roq/place/tclexprpriv.h"

namespace tclfast {

namespace {

bool nameChar(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

// Commands of one glued word whose texts are all read ahead: each doubles
// them.  A word of more is read for each combination of results the hosts
// give, once, when a host first gives it.
const size_t kMaxCompoundCommands = 6;
// Combinations of a long glued word kept at once; past that they are read
// One double-quoted word as the translation writes it: a backslash before
// \ [ ] $ " and control characters as three-digit octal escapes.  Bytes
// beyond ASCII (a host name or a value in UTF-8, or in no encoding at all)
// reach the command as they are, as Tcl passes plain text on; only an
// escape above \177 would become UTF-8, and those are left to Tcl.
bool readQuoted(const char*& p, std::string* out) {
    if (*p != '"')
        return false;
    p++;
    while (*p != '"') {
        const char c = *p;
        if (c == '\0' || c == '[' || c == ']' || c == '$')
            return false;
        if (c != '\\') {
            *out += c;
            p++;
            continue;
        }
        const char e = p[1];
        if (e == '\\' || e == '[' || e == ']' || e == '$' || e == '"') {
            *out += e;
            p += 2;
        } else if ((e == '0' || e == '1') && (e != '0' || p[2] != '0' || p[3] != '0') &&
                   p[2] >= '0' && p[2] <= '7' && p[3] >= '0' && p[3] <= '7') {
            // \001 to \177: one byte; Tcl writes higher codes as UTF-8.
            *out += static_cast<char>((e - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
            p += 4;
        } else {
            return false;
        }
    }
    p++;
    return *p == ' ' || *p == ']';
}

class Lexer {
  public:
    Lexer(const tclMathFuncs& funcs, const tclCommands& commands, tclFastProgram& prog)
        : funcs_(funcs), commands_(commands), prog_(prog) {}

    // The text's tokens into tokens_, the last one End; false for a text
    // left to Tcl.
    bool tokenize(const char* p) {
        for (;;) {
            while (*p == ' ')
                p++;
            if (*p == '\0') {
                tokens_.push_back(Token(Tok::End));
                return true;
            }
            Token t(Tok::Op);
            const char c = *p;
            const char n = p[1];
            if (isdigit(static_cast<unsigned char>(c)) ||
                (c == '.' && isdigit(static_cast<unsigned char>(n))) || c == '[') {
                if (!word(p, &t))
                    return false;
            } else if (isalpha(static_cast<unsigned char>(c))) {
                if (!function(p, &t))
                    return false;
            } else if (c == '(' || c == ')') {
                t.kind = c == '(' ? Tok::LParen : Tok::RParen;
                p++;
            } else if (c == '>' && n == '>') {
                t.op = Op::Shr;
                p += 2;
            } else if ((c == '<' || c == '*') && n == c) {
                return false;  // left shift and power
            } else if (!op(p, &t)) {
                return false;  // "^", "~", "%", "=", "?:" and the rest
            }
            tokens_.push_back(t);
        }
    }

    // The constant Tcl reads from a text of digits and dots, or Error
    // where it reads no single number (a second dot, a leading zero before
    // an 8 or a 9).  false for a text it would read otherwise.
    bool glued(const std::string& text, Ins* v) {
        const size_t dot = text.find('.');
        const bool oneNumber =
            text.find_first_of("0123456789") != std::string::npos &&
            (dot == std::string::npos || text.find('.', dot + 1) == std::string::npos);
        if (!oneNumber) {
            *v = Ins(Op::Error);
            return true;
        }
        Token n(Tok::Num);
        const char* q = text.c_str();
        const bool wasBad = badLiteral_;
        badLiteral_ = false;
        const bool read = number(q, &n) && *q == '\0';
        const bool bad = badLiteral_;
        badLiteral_ = wasBad;
        if (!read)
            return false;
        *v = bad ? Ins(Op::Error) : n.num;
        return true;
    }

  private:
    // Two-character operators first, as Tcl's lexer reads them.
    static bool op(const char*& p, Token* t) {
        static const struct {
            const char* text;
            Op op;
        } kOps[] = {{"&&", Op::And}, {"||", Op::Or},   {"==", Op::Eq},   {"!=", Op::Ne},
                    {"<=", Op::Le},  {">=", Op::Ge},   {"<", Op::Lt},    {">", Op::Gt},
                    {"!", Op::Not},  {"+", Op::Add},   {"-", Op::Sub},   {"*", Op::Mul},
                    {"/", Op::Div},  {"|", Op::BitOr}, {"&", Op::BitAnd}};
        for (const auto& o : kOps) {
            const size_t n = strlen(o.text);
            if (strncmp(p, o.text, n) == 0) {
                t->op = o.op;
                p += n;
                return true;
            }
        }
        return false;
    }

    // A number, a command, or a word that glues them together.
    bool word(const char*& p, Token* t) {
        struct Piece {
            int slot;  // a command's, or -1 for text
            std::string text;
        };
        const char* start = p;
        std::vector<Piece> pieces;
        auto numberChar = [](char c) { return isdigit(static_cast<unsigned char>(c)) || c == '.'; };
        for (;;) {
            if (*p == '[') {
                Token cmd(Tok::Cmd);
                if (!command(p, &cmd))
                    return false;
                pieces.push_back({cmd.slot, {}});
            } else if (numberChar(*p)) {
                const char* s = p;
                while (numberChar(*p))
                    p++;
                pieces.push_back({-1, std::string(s, p)});
            } else {
                break;
            }
        }
        if (pieces.size() == 1 && pieces[0].slot >= 0) {
            t->kind = Tok::Cmd;
            t->slot = pieces[0].slot;
            return true;
        }
        if (pieces.size() == 1) {
            p = start;
            return number(p, t);
        }
        tclFastCompound c;
        for (const Piece& piece : pieces)
            if (piece.slot >= 0)
                c.slots.push_back(piece.slot);
        if (c.slots.size() > kMaxCompoundCommands) {
            for (const Piece& piece : pieces)
                c.pieces.emplace_back(piece.slot, piece.text);
            t->kind = Tok::Compound;
            t->slot = static_cast<int>(prog_.compounds.size());
            prog_.compounds.push_back(std::move(c));
            return true;
        }
        for (size_t m = 0; m < (size_t{1} << c.slots.size()); m++) {
            std::string text;
            size_t k = 0;
            for (const Piece& piece : pieces)
                text += piece.slot >= 0 ? std::string(1, static_cast<char>('0' + (m >> k++ & 1)))
                                        : piece.text;
            Ins v;
            if (!glued(text, &v))
                return false;
            c.variants.push_back(v);
        }
        t->kind = Tok::Compound;
        t->slot = static_cast<int>(prog_.compounds.size());
        prog_.compounds.push_back(std::move(c));
        return true;
    }

    // Literals as Tcl 8.6 reads them: decimal integers of any length, octal
    // ones after a leading zero, and decimal fractions ("5.", ".5", "00.5").
    // A leading zero before an 8 or a 9 makes the whole expression an error
    // in Tcl.  Exponents and other bases are left to it.
    bool number(const char*& p, Token* t) {
        const char* s = p;
        while (isdigit(static_cast<unsigned char>(*p)))
            p++;
        const size_t intDigits = static_cast<size_t>(p - s);
        bool isDouble = false;
        if (*p == '.') {
            p++;
            const char* f = p;
            while (isdigit(static_cast<unsigned char>(*p)))
                p++;
            if (p == f && intDigits == 0)
                return false;
            isDouble = true;
        }
        if (nameChar(*p) || *p == '.')
            return false;
        t->kind = Tok::Num;
        if (isDouble) {
            t->num.op = Op::Double;
            // Past the largest double Tcl reads an infinity, as strtod
            // does.
            t->num.d = strtod(std::string(s, p).c_str(), nullptr);
            return true;
        }
        const bool octal = intDigits > 1 && s[0] == '0';
        if (octal && std::find_if(s, p, [](char c) { return c > '7'; }) != p) {
            badLiteral_ = true;
            t->num.op = Op::Int;
            return true;
        }
        Big& b = *prog_.bigConsts.emplace_back(std::make_unique<Big>());
        need(mp_read_radix(&b.m, std::string(s, p).c_str(), octal ? 8 : 10));
        const Value v = normal(b);
        if (v.kind == Kind::Int) {
            prog_.bigConsts.pop_back();
            t->num.op = Op::Int;
            t->num.i = v.i;
        } else {
            t->num.op = Op::BigConst;
            t->num.i = static_cast<int64_t>(prog_.bigConsts.size() - 1);
        }
        return true;
    }

    // A registered math function called without arguments: "name()".
    bool function(const char*& p, Token* t) {
        const char* s = p;
        while (nameChar(*p))
            p++;
        if (p[0] != '(' || p[1] != ')')
            return false;
        const std::string name(s, p);
        auto it = funcs_.find(name);
        if (it == funcs_.end())
            return false;
        p += 2;
        t->kind = Tok::Func;
        // One slot per name: a function that may be repeated is called once
        // per host.
        auto [at, fresh] = funcSlots_.emplace(name, static_cast<int>(prog_.funcs.size()));
        if (fresh)
            prog_.funcs.push_back(it->second);
        t->slot = at->second;
        return true;
    }

    // A registered command with double-quoted arguments, standing as one
    // operand: "[name "w1" "w2"]".
    bool command(const char*& p, Token* t) {
        p++;
        const char* s = p;
        while (*p != ' ' && *p != ']' && *p != '\0') {
            if (strchr("\"[{}$\\;#", *p) != nullptr)
                return false;
            p++;
        }
        auto it = commands_.find(std::string(s, p));
        if (p == s || it == commands_.end())
            return false;
        tclFastCommand cmd{it->second, {std::string(s, p)}, {}};
        for (;;) {
            while (*p == ' ')
                p++;
            if (*p == ']')
                break;
            std::string word;
            if (!readQuoted(p, &word))
                return false;
            cmd.words.push_back(word);
        }
        p++;
        t->kind = Tok::Cmd;
        // The same command with the same words runs once: its effects on the
        // evaluator's state (flags set, resources marked) are the same each
        // time, and Tcl would stop at its first failure either way.
        std::string key;
        for (const std::string& w : cmd.words)
            key += w + '\0';
        auto [at, fresh] = cmdSlots_.emplace(key, static_cast<int>(prog_.cmds.size()));
        if (fresh)
            prog_.cmds.push_back(std::move(cmd));
        t->slot = at->second;
        return true;
    }

  public:
    std::vector<Token> tokens_;
    // A literal Tcl refuses was read (see number()).
    bool badLiteral_ = false;

  private:
    const tclMathFuncs& funcs_;
    const tclCommands& commands_;
    tclFastProgram& prog_;
    std::unordered_map<std::string, int> funcSlots_, cmdSlots_;
};

}  // namespace

bool readTokens(const char* text, const tclMathFuncs& funcs, const tclCommands& commands,
                tclFastProgram& prog, std::vector<Token>* tokens, bool* badLiteral) {
    Lexer lexer(funcs, commands, prog);
    if (!lexer.tokenize(text))
        return false;
    *tokens = std::move(lexer.tokens_);
    *badLiteral = lexer.badLiteral_;
    return true;
}

bool readGlued(tclFastProgram& prog, const std::string& text, Ins* v) {
    static const tclMathFuncs noFuncs;
    static const tclCommands noCommands;
    Lexer reader(noFuncs, noCommands, prog);
    return reader.glued(text, v);
}

}  // namespace tclfast
