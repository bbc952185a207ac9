// The select scripts' direct evaluator.  Tcl's rules it keeps: integers are
// 64-bit and an overflow would become a big integer (declined here); an
// integer and a double compare as doubles when the integer converts exactly;
// integer division rounds towards minus infinity; && and || give 0 or 1; a
// double's text is never "0", so only the integer 0 is false; a math
// function's double result is refused when NaN or when errno is set (the
// old-style wrapper clears errno before the call).  A leading zero makes an
// octal literal in Tcl 8.6, so such literals are left to Tcl.
#include "base/roq/place/tclexpr.h"

#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

enum class Op {
    Int,
    Double,
    Func,
    Cmd,
    Not,
    Neg,
    Plus,
    And,
    Or,
    Eq,
    Ne,
    Lt,
    Gt,
    Le,
    Ge,
    Add,
    Sub,
    Mul,
    Div,
};

struct Node {
    Node() = default;
    explicit Node(Op o) : op(o) {}
    Op op = Op::Int;
    int a = -1, b = -1;  // operands
    int64_t i = 0;       // Int; Func and Cmd: slot
    double d = 0.0;
};

struct Value {
    bool isInt;
    int64_t i;
    double d;
};

enum class Tok { Num, Func, Cmd, Op, LParen, RParen, End };

struct Token {
    explicit Token(Tok k) : kind(k) {}
    Tok kind;
    Op op = Op::Int;
    int slot = -1;  // Func, Cmd
    Node num;       // Num
};

bool nameChar(char c) {
    return isalnum(static_cast<unsigned char>(c)) || c == '_';
}

}  // namespace

struct tclFastCommand {
    tclCommand cmd;
    std::vector<std::string> words;
    std::vector<const char*> argv;
};

struct tclFastProgram {
    std::vector<Node> nodes;
    int root = -1;
    std::vector<tclMathFunc> funcs;
    std::vector<tclFastCommand> cmds;
    mutable std::vector<int64_t> cmdResults;  // main thread only
};

void tclFastProgramFree::operator()(tclFastProgram* p) const {
    delete p;
}

namespace {

// One double-quoted word as the translation writes it: a backslash before
// \ [ ] $ " and control characters as three-digit octal escapes.  Tcl keeps
// NUL and bytes beyond ASCII in forms of its own: those are left to it.
bool readQuoted(const char*& p, std::string* out) {
    if (*p != '"')
        return false;
    p++;
    while (*p != '"') {
        const char c = *p;
        if (c == '\0' || c == '[' || c == ']' || c == '$' || static_cast<unsigned char>(c) >= 0x80)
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

class Compiler {
  public:
    Compiler(const tclMathFuncs& funcs, const tclCommands& commands, tclFastProgram& prog)
        : funcs_(funcs), commands_(commands), prog_(prog) {}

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
            if (isdigit(static_cast<unsigned char>(c))) {
                if (!number(p, &t))
                    return false;
            } else if (isalpha(static_cast<unsigned char>(c))) {
                if (!function(p, &t))
                    return false;
            } else if (c == '[') {
                if (!command(p, &t))
                    return false;
            } else if (c == '(' || c == ')') {
                t.kind = c == '(' ? Tok::LParen : Tok::RParen;
                p++;
            } else if ((c == '<' || c == '>' || c == '*') && n == c) {
                return false;  // shift and power
            } else if (!op(p, &t)) {
                return false;  // bitwise, "=", "?:" and the rest
            }
            tokens_.push_back(t);
        }
    }

    bool parse() {
        pos_ = 0;
        int root = orExpr();
        if (root < 0 || tokens_[pos_].kind != Tok::End)
            return false;
        prog_.root = root;
        return true;
    }

  private:
    // Two-character operators first, as Tcl's lexer reads them.
    static bool op(const char*& p, Token* t) {
        static const struct {
            const char* text;
            Op op;
        } kOps[] = {{"&&", Op::And}, {"||", Op::Or}, {"==", Op::Eq}, {"!=", Op::Ne}, {"<=", Op::Le},
                    {">=", Op::Ge},  {"<", Op::Lt},  {">", Op::Gt},  {"!", Op::Not}, {"+", Op::Add},
                    {"-", Op::Sub},  {"*", Op::Mul}, {"/", Op::Div}};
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

    // Decimal literals only: digits, optionally "." and digits.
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
            if (p == f)
                return false;
            isDouble = true;
        }
        if (nameChar(*p) || *p == '.' || (intDigits > 1 && s[0] == '0'))
            return false;
        t->kind = Tok::Num;
        if (isDouble) {
            t->num.op = Op::Double;
            t->num.d = strtod(std::string(s, p).c_str(), nullptr);
            return std::isfinite(t->num.d);
        }
        if (intDigits > 18)
            return false;
        t->num.op = Op::Int;
        t->num.i = strtoll(std::string(s, p).c_str(), nullptr, 10);
        return true;
    }

    // A registered math function called without arguments: "name()".
    bool function(const char*& p, Token* t) {
        const char* s = p;
        while (nameChar(*p))
            p++;
        if (p[0] != '(' || p[1] != ')')
            return false;
        auto it = funcs_.find(std::string(s, p));
        if (it == funcs_.end())
            return false;
        p += 2;
        t->kind = Tok::Func;
        t->slot = static_cast<int>(prog_.funcs.size());
        prog_.funcs.push_back(it->second);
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
        t->slot = static_cast<int>(prog_.cmds.size());
        prog_.cmds.push_back(std::move(cmd));
        return true;
    }

    int add(Node n) {
        prog_.nodes.push_back(n);
        return static_cast<int>(prog_.nodes.size()) - 1;
    }

    bool isOp(Op op) const { return tokens_[pos_].kind == Tok::Op && tokens_[pos_].op == op; }

    template <typename Next>
    int binary(std::initializer_list<Op> ops, Next next) {
        int left = (this->*next)();
        for (;;) {
            if (left < 0)
                return -1;
            bool found = false;
            for (Op op : ops)
                if (isOp(op)) {
                    pos_++;
                    int right = (this->*next)();
                    if (right < 0)
                        return -1;
                    Node n{op};
                    n.a = left;
                    n.b = right;
                    left = add(n);
                    found = true;
                    break;
                }
            if (!found)
                return left;
        }
    }

    int orExpr() { return binary({Op::Or}, &Compiler::andExpr); }
    int andExpr() { return binary({Op::And}, &Compiler::eqExpr); }
    int eqExpr() { return binary({Op::Eq, Op::Ne}, &Compiler::relExpr); }
    int relExpr() { return binary({Op::Lt, Op::Gt, Op::Le, Op::Ge}, &Compiler::addExpr); }
    int addExpr() { return binary({Op::Add, Op::Sub}, &Compiler::mulExpr); }
    int mulExpr() { return binary({Op::Mul, Op::Div}, &Compiler::unary); }

    int unary() {
        if (++depth_ > 200)
            return -1;
        int r = unaryBody();
        depth_--;
        return r;
    }

    int unaryBody() {
        const Token& t = tokens_[pos_];
        if (t.kind == Tok::Op && (t.op == Op::Not || t.op == Op::Sub || t.op == Op::Add)) {
            pos_++;
            int operand = unary();
            if (operand < 0)
                return -1;
            Node n{t.op == Op::Not ? Op::Not : t.op == Op::Sub ? Op::Neg : Op::Plus};
            n.a = operand;
            return add(n);
        }
        switch (t.kind) {
            case Tok::Num:
                pos_++;
                return add(t.num);
            case Tok::Func:
            case Tok::Cmd: {
                pos_++;
                Node n{t.kind == Tok::Func ? Op::Func : Op::Cmd};
                n.i = t.slot;
                return add(n);
            }
            case Tok::LParen: {
                pos_++;
                int inner = orExpr();
                if (inner < 0 || tokens_[pos_].kind != Tok::RParen)
                    return -1;
                pos_++;
                return inner;
            }
            default:
                return -1;
        }
    }

    const tclMathFuncs& funcs_;
    const tclCommands& commands_;
    tclFastProgram& prog_;
    std::vector<Token> tokens_;
    size_t pos_ = 0;
    int depth_ = 0;
};

bool truth(const Value& v) {
    return v.isInt ? v.i != 0 : v.d != 0.0;
}

Value intValue(int64_t i) {
    return {true, i, 0.0};
}

Value doubleValue(double d) {
    return {false, 0, d};
}

double asDouble(const Value& v) {
    return v.isInt ? static_cast<double>(v.i) : v.d;
}

// Tcl compares an integer with a double as doubles when the integer
// converts exactly; beyond 2^53 it does more, and that is left to it.
bool compare(const Value& x, const Value& y, int* order) {
    if (x.isInt && y.isInt) {
        *order = x.i < y.i ? -1 : x.i > y.i ? 1 : 0;
        return true;
    }
    const int64_t limit = int64_t{1} << 53;
    if ((x.isInt && (x.i > limit || x.i < -limit)) || (y.isInt && (y.i > limit || y.i < -limit)))
        return false;
    const double a = asDouble(x), b = asDouble(y);
    *order = a < b ? -1 : a > b ? 1 : 0;
    return true;
}

class Runner {
  public:
    Runner(const tclFastProgram& prog, Tcl_Interp* interp) : prog_(prog), interp_(interp) {}

    bool commands() {
        prog_.cmdResults.resize(prog_.cmds.size());
        for (size_t k = 0; k < prog_.cmds.size(); k++) {
            const tclFastCommand& c = prog_.cmds[k];
            Tcl_ResetResult(interp_);
            int rc = c.cmd.proc(c.cmd.data, interp_, static_cast<int>(c.argv.size()),
                                const_cast<const char**>(c.argv.data()));
            if (rc != TCL_OK)
                return false;
            const char* r = Tcl_GetStringResult(interp_);
            if ((r[0] != '0' && r[0] != '1') || r[1] != '\0')
                return false;
            prog_.cmdResults[k] = r[0] - '0';
        }
        return true;
    }

    bool eval(int at, Value* out) {
        const Node& n = prog_.nodes[static_cast<size_t>(at)];
        Value x, y;
        switch (n.op) {
            case Op::Int:
                *out = intValue(n.i);
                return true;
            case Op::Double:
                *out = doubleValue(n.d);
                return true;
            case Op::Cmd:
                *out = intValue(prog_.cmdResults[static_cast<size_t>(n.i)]);
                return true;
            case Op::Func:
                return call(prog_.funcs[static_cast<size_t>(n.i)], out);
            case Op::Not:
                if (!eval(n.a, &x))
                    return false;
                *out = intValue(truth(x) ? 0 : 1);
                return true;
            case Op::Neg:
                if (!eval(n.a, &x) || (x.isInt && x.i == INT64_MIN))
                    return false;
                *out = x.isInt ? intValue(-x.i) : doubleValue(-x.d);
                return true;
            case Op::Plus:
                return eval(n.a, out);
            case Op::And:
            case Op::Or: {
                if (!eval(n.a, &x))
                    return false;
                const bool t = truth(x);
                if (t == (n.op == Op::Or)) {
                    *out = intValue(t ? 1 : 0);
                    return true;
                }
                if (!eval(n.b, &y))
                    return false;
                *out = intValue(truth(y) ? 1 : 0);
                return true;
            }
            default:
                break;
        }
        if (!eval(n.a, &x) || !eval(n.b, &y))
            return false;
        int order = 0;
        switch (n.op) {
            case Op::Eq:
            case Op::Ne:
            case Op::Lt:
            case Op::Gt:
            case Op::Le:
            case Op::Ge: {
                if (!compare(x, y, &order))
                    return false;
                bool r = n.op == Op::Eq   ? order == 0
                         : n.op == Op::Ne ? order != 0
                         : n.op == Op::Lt ? order < 0
                         : n.op == Op::Gt ? order > 0
                         : n.op == Op::Le ? order <= 0
                                          : order >= 0;
                *out = intValue(r ? 1 : 0);
                return true;
            }
            default:
                return arithmetic(n.op, x, y, out);
        }
    }

  private:
    bool call(const tclMathFunc& f, Value* out) {
        Tcl_Value args[1] = {};
        Tcl_Value r = {};
        errno = 0;
        if (f.proc(f.data, interp_, args, &r) != TCL_OK)
            return false;
        if (r.type == TCL_INT) {
            *out = intValue(r.intValue);
            return true;
        }
        if (r.type == TCL_WIDE_INT) {
            *out = intValue(r.wideValue);
            return true;
        }
        if (r.type != TCL_DOUBLE || std::isnan(r.doubleValue) || errno != 0)
            return false;
        *out = doubleValue(r.doubleValue);
        return true;
    }

    static bool arithmetic(Op op, const Value& x, const Value& y, Value* out) {
        if (x.isInt && y.isInt) {
            int64_t r = 0;
            switch (op) {
                case Op::Add:
                    if (__builtin_add_overflow(x.i, y.i, &r))
                        return false;
                    break;
                case Op::Sub:
                    if (__builtin_sub_overflow(x.i, y.i, &r))
                        return false;
                    break;
                case Op::Mul:
                    if (__builtin_mul_overflow(x.i, y.i, &r))
                        return false;
                    break;
                default:  // Div
                    if (y.i == 0 || (x.i == INT64_MIN && y.i == -1))
                        return false;
                    r = x.i / y.i;
                    if (x.i % y.i != 0 && ((x.i < 0) != (y.i < 0)))
                        r--;
                    break;
            }
            *out = intValue(r);
            return true;
        }
        const double a = asDouble(x), b = asDouble(y);
        double r = 0.0;
        switch (op) {
            case Op::Add:
                r = a + b;
                break;
            case Op::Sub:
                r = a - b;
                break;
            case Op::Mul:
                r = a * b;
                break;
            default:  // Div
                if (b == 0.0)
                    return false;
                r = a / b;
                break;
        }
        if (std::isnan(r))
            return false;
        *out = doubleValue(r);
        return true;
    }

    const tclFastProgram& prog_;
    Tcl_Interp* interp_;
};

}  // namespace

tclFastProgramPtr tclFastCompile(const char* script, const tclMathFuncs& funcs,
                                 const tclCommands& commands) {
    if (script == nullptr || strncmp(script, "expr ", 5) != 0)
        return nullptr;
    tclFastProgramPtr prog(new tclFastProgram);
    Compiler c(funcs, commands, *prog);
    if (!c.tokenize(script + 5) || !c.parse())
        return nullptr;
    // The argument vectors point into the words, which stay where they are
    // from here on.
    for (tclFastCommand& cmd : prog->cmds)
        for (const std::string& w : cmd.words)
            cmd.argv.push_back(w.c_str());
    return prog;
}

int tclFastRun(const tclFastProgram& program, Tcl_Interp* interp) {
    Runner r(program, interp);
    Value v;
    if (!r.commands() || !r.eval(program.root, &v))
        return TCL_FAST_DECLINED;
    return v.isInt && v.i == 0 ? TCL_FAST_FALSE : TCL_FAST_TRUE;
}
