// Scanner and parsers of the calendar languages, and the calendar-name
// check.
//
// Every record a parse makes is remembered in the parse's own list until the
// parse has succeeded, so that a failure at any point frees exactly what was
// made, whatever half-linked shape it is in.
#include "base/roq/place/calexpr.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "util/logger.h"

calendarRec* (*calLookupHook)(const char* name) = nullptr;
const char* calDefaultOwner = nullptr;

namespace {

enum { NAME_KEEP = 1023 };

struct Keyword {
    const char* name;
    int code;
};
// Sorted for the binary search; "zzzz" closes it.
const Keyword kKeywords[] = {
    {"apr", 14},
    {"april", 14},
    {"aug", 18},
    {"august", 18},
    {"dates", CALT_DATES},
    {"day", CALT_DAY},
    {"dec", 22},
    {"december", 22},
    {"feb", 12},
    {"february", 12},
    {"fri", 8},
    {"friday", 8},
    {"fy", CALT_FY},
    {"h", CALT_H},
    {"jan", 11},
    {"january", 11},
    {"jul", 17},
    {"july", 17},
    {"jun", 16},
    {"june", 16},
    {"m", CALT_M},
    {"mar", 13},
    {"march", 13},
    {"may", 15},
    {"mon", 4},
    {"monday", 4},
    {"month", CALT_MONTH},
    {"nov", 21},
    {"november", 21},
    {"oct", 20},
    {"october", 20},
    {"quarter", CALT_QUARTER},
    {"range", CALT_RANGE},
    {"sat", 9},
    {"saturday", 9},
    {"sep", 19},
    {"september", 19},
    {"sun", 10},
    {"sunday", 10},
    {"thu", 7},
    {"thursday", 7},
    {"tue", 5},
    {"tuesday", 5},
    {"wed", 6},
    {"wednesday", 6},
    {"week", CALT_WEEK},
    {"yy", CALT_YY},
    {"zzzz", 0},
};

// The keyword's code, or 0 for a plain word.
int keywordCode(const std::string& lower) {
    int lo = 0, hi = static_cast<int>(sizeof kKeywords / sizeof kKeywords[0]) - 1;
    while (lo <= hi) {
        int mid = (lo + hi) / 2;
        int c = strcmp(lower.c_str(), kKeywords[mid].name);
        if (c == 0)
            return kKeywords[mid].code;
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return 0;
}

struct Token {
    int code = CALT_END;
    std::string text;  // as written (strings: the value)
    size_t start = 0;  // where it lies in the input
    size_t end = 0;
    int line = 1;
};

struct ScanState {
    std::string text;
    size_t pos = 0;
    int line = 1;
    std::string file;     // from the last line marker
    std::string errText;  // the last message
    std::string nameMsg;  // checkCalendarName's message
    int errors = 0;       // messages of the current parse
};

ScanState& ss() {
    static ScanState s;
    return s;
}

void startScan(const char* text) {
    ScanState& s = ss();
    s.text = text != nullptr ? text : "";
    s.pos = 0;
    s.line = 1;
    s.file.clear();
}

void endScan() {
    ScanState& s = ss();
    s.text.clear();
    s.pos = 0;
    s.line = 1;
    s.file.clear();
}

bool isBlank(char c) {
    return c == ' ' || c == '\t';
}

// A "# <line> <file>" marker at s.pos (the start of a line): takes the line
// number and file name and skips the marker's line.
bool lineMarker(ScanState& s) {
    const std::string& t = s.text;
    size_t p = s.pos + 1;
    while (p < t.size() && isBlank(t[p]))
        p++;
    size_t digits = p;
    while (p < t.size() && isdigit(static_cast<unsigned char>(t[p])))
        p++;
    if (p == digits || p - digits > 9)
        return false;
    int line = atoi(t.substr(digits, p - digits).c_str());
    while (p < t.size() && isBlank(t[p]))
        p++;
    size_t name = p;
    while (p < t.size() && !isspace(static_cast<unsigned char>(t[p])))
        p++;
    if (p == name)
        return false;
    s.file = t.substr(name, std::min<size_t>(p - name, NAME_KEEP));
    s.line = line;
    while (p < t.size() && t[p] != '\n')
        p++;
    if (p < t.size())
        p++;  // the marker's own line end: the next line is the marker's number
    s.pos = p;
    return true;
}

Token scanOne() {
    ScanState& s = ss();
    const std::string& t = s.text;
    for (;;) {
        while (s.pos < t.size() && (isBlank(t[s.pos]) || t[s.pos] == '\n')) {
            if (t[s.pos] == '\n')
                s.line++;
            s.pos++;
        }
        if (s.pos < t.size() && t[s.pos] == '#' && (s.pos == 0 || t[s.pos - 1] == '\n') &&
            lineMarker(s))
            continue;
        break;
    }
    Token tok;
    tok.start = s.pos;
    tok.line = s.line;
    if (s.pos >= t.size()) {
        tok.end = s.pos;
        return tok;
    }
    const unsigned char c = static_cast<unsigned char>(t[s.pos]);
    auto pairAt = [&](const char* op) { return t.compare(s.pos, 2, op) == 0; };
    size_t p = s.pos;
    if (isdigit(c)) {
        while (p < t.size() && isdigit(static_cast<unsigned char>(t[p])))
            p++;
        tok.code = CALT_NUMBER;
        if (p < t.size() && t[p] == '.') {
            p++;
            while (p < t.size() && isdigit(static_cast<unsigned char>(t[p])))
                p++;
            tok.code = CALT_REAL;
        }
        tok.text = t.substr(s.pos, std::min<size_t>(p - s.pos, NAME_KEEP));
    } else if (isalpha(c)) {
        while (p < t.size() && (isalnum(static_cast<unsigned char>(t[p])) || t[p] == '_'))
            p++;
        std::string word = t.substr(s.pos, std::min<size_t>(p - s.pos, NAME_KEEP));
        std::string lower = word;
        for (char& ch : lower)
            ch = static_cast<char>(tolower(static_cast<unsigned char>(ch)));
        tok.code = keywordCode(lower);
        if (tok.code == 0)
            tok.code = CALT_NAME;
        tok.text = word;
    } else if (c == '\'' || c == '"') {
        p++;
        while (p < t.size() && t[p] != static_cast<char>(c)) {
            if (c == '"' && t[p] == '\\' && p + 1 < t.size() && t[p + 1] == '"')
                p++;
            if (tok.text.size() < NAME_KEEP)
                tok.text += t[p];
            p++;
        }
        if (p < t.size())
            p++;
        tok.code = CALT_STRING;
    } else if (pairAt("||") || pairAt("&&") || pairAt("<=") || pairAt(">=") || pairAt("==") ||
               pairAt("..")) {
        const char first = t[p];
        tok.code = first == '|'   ? CALT_OR
                   : first == '&' ? CALT_AND
                   : first == '<' ? CALT_LE
                   : first == '>' ? CALT_GE
                   : first == '=' ? CALT_NOT
                                  : CALT_DOTDOT;
        tok.text = t.substr(p, 2);
        p += 2;
    } else {
        tok.code = c == '!' ? static_cast<int>(CALT_NOT) : static_cast<int>(c);
        tok.text = std::string(1, static_cast<char>(c));
        p++;
    }
    s.pos = p;
    tok.end = p;
    return tok;
}

std::string fmt(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string fmt(const char* format, ...) {
    va_list ap;
    va_start(ap, format);
    va_list copy;
    va_copy(copy, ap);
    int n = vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    std::string out(n > 0 ? static_cast<size_t>(n) : 0, '\0');
    if (n > 0)
        vsnprintf(&out[0], out.size() + 1, format, ap);
    va_end(ap);
    return out;
}

// "[error N] <where> <text>" into the process-wide buffer.
void calMessage(const Token& at, const std::string& msg) {
    ScanState& s = ss();
    std::string where;
    if (!s.file.empty()) {
        const char* f = s.file.c_str();
        if (*f == '*')
            f++;
        else if (strncmp(f, "./", 2) == 0)
            f += 2;
        where = fmt("file %s", f);
    }
    where = where.empty() ? fmt("line %d", at.line) : fmt("%s, line %d", where.c_str(), at.line);
    std::string near = s.text.substr(at.start, std::min<size_t>(at.end - at.start, 20));
    if (at.end < s.text.size())
        near += s.text.substr(at.end, 8);
    where = fmt("%s near \"%s\": ", where.c_str(), near.c_str());
    s.errText = fmt("[error %d] %s %s", s.errors + 1, where.c_str(), msg.c_str());
    s.errors++;
}

enum Track { TR_EXPR, TR_SPEC, TR_YEAR, TR_PERIOD, TR_DAY, TR_PICK };

// "*" as a value: no limit.
const int kAnyValue = INT_MIN;

// One item of a list that may turn out to be years, months or days.
struct RawItem {
    enum { ANY, NUMBERS, YY, FY, RANGE } kind;
    int from = 0, to = 0;
    bool open = false;                 // "n-"
    bool single = false;               // one number, no "-"
    rangeSpec pick = {1, INT_MAX, 1};  // YY, FY
    bool every = false;                // YY, FY: "(*)" or no pick
    int dateFrom = 0, dateTo = 0;
};

class Parser {
  public:
    ~Parser() {
        if (failed_ || semantic_ > 0)
            freeTracked();
    }
    bool failed() const { return failed_ || semantic_ > 0; }
    void keep() { tracked_.clear(); }

    const Token& peek(size_t k = 0) {
        while (toks_.size() <= at_ + k)
            toks_.push_back(scanOne());
        return toks_[at_ + k];
    }
    void take() {
        peek();
        last_ = toks_[at_++];
    }
    bool accept(int code) {
        if (stopped() || peek().code != code)
            return false;
        take();
        return true;
    }
    bool expect(int code) {
        if (accept(code))
            return true;
        syntax();
        return false;
    }
    bool stopped() const { return failed_; }
    const Token& last() const { return last_; }
    void syntax() { stop("syntax error", CALE_SYNTAX); }
    void stop(const char* msg, int num) {
        if (failed_)
            return;
        calMessage(peek(), msg);
        calerrno = num;
        failed_ = true;
    }
    void semantic(int num, const std::string& msg) {
        calMessage(last_, msg);
        calerrno = num;
        semantic_++;
    }
    bool enter() {
        if (++depth_ > CAL_MAX_DEPTH) {
            stop("yacc stack overflow", CALE_SYNTAX);
            return false;
        }
        return true;
    }
    void leave() { depth_--; }

    template <typename T>
    T* alloc(Track kind) {
        T* p = static_cast<T*>(calloc(1, sizeof(T)));
        if (p == nullptr) {
            if (!failed_) {
                nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "parseCalendarExpr", "calloc");
                stop("no memory", CALE_NOMEM);
            }
            return nullptr;
        }
        tracked_.push_back({p, kind});
        return p;
    }

    // Grammar of calendar expressions.
    calExpr* expr();
    calExpr* primary();
    calExpr* dayPattern();
    bool date(int* out);
    bool value(int* out);
    bool pick(rangeSpec** out);
    bool readPick(bool* present, rangeSpec* r);
    bool number(int* out);
    void rawList(std::vector<RawItem>* items, bool years);
    yearSpec* yearsOf(std::vector<RawItem>& items);
    periodSpec* monthsOf(const std::vector<RawItem>& items);
    daySpec* daysOf(const std::vector<RawItem>& items);
    periodSpec* periods();
    daySpec* days();

  private:
    calExpr* node(int kind, calExpr* left, calExpr* right) {
        auto* e = alloc<calExpr>(TR_EXPR);
        if (e != nullptr) {
            e->kind = kind;
            e->left = left;
            e->right = right;
        }
        return e;
    }
    rangeSpec* newPick(int from, int to, int step) {
        auto* r = alloc<rangeSpec>(TR_PICK);
        if (r != nullptr)
            *r = {from, to, step};
        return r;
    }
    void freeTracked() {
        for (auto& [p, kind] : tracked_) {
            if (kind == TR_EXPR) {
                releaseDays(static_cast<calExpr*>(p)->dates);
            } else if (kind == TR_DAY) {
                auto* d = static_cast<daySpec*>(p);
                if (d->ref != nullptr && calReleaseHook != nullptr)
                    calReleaseHook(d->ref);
                free(d->refName);
            }
            free(p);
        }
        tracked_.clear();
    }

    std::vector<Token> toks_;
    size_t at_ = 0;
    Token last_;
    bool failed_ = false;
    int semantic_ = 0;
    int depth_ = 0;
    std::vector<std::pair<void*, Track>> tracked_;
};

template <typename T>
void appendTo(T** head, T* item) {
    while (*head != nullptr)
        head = &(*head)->next;
    *head = item;
}

// expr: NOT expr | primary [binop expr]; the binary operators group to the
// right and "!" covers everything to its right.
calExpr* Parser::expr() {
    if (!enter())
        return nullptr;
    calExpr* e = nullptr;
    if (accept(CALT_NOT)) {
        calExpr* child = expr();
        if (!stopped())
            e = node(CAL_NOT, child, nullptr);
    } else {
        e = primary();
        const int op = stopped() ? 0 : peek().code;
        if (op == CALT_AND || op == CALT_OR) {
            take();
            calExpr* right = expr();
            if (!stopped())
                e = node(op == CALT_AND ? CAL_AND : CAL_OR, e, right);
        }
    }
    leave();
    return stopped() ? nullptr : e;
}

// "(" dateList ")" | "(" expr ")" | dayPattern.  After "(", two tokens tell a date
// ("m/..", "*/..", "-n") from an expression.
calExpr* Parser::primary() {
    if (peek().code == '(') {
        const int c1 = peek(1).code, c2 = peek(2).code;
        const bool dates = c1 == '-' || ((c1 == '*' || c1 == CALT_NUMBER) && c2 == '/');
        take();
        if (!dates) {
            calExpr* e = expr();
            expect(')');
            return stopped() ? nullptr : e;
        }
        calExpr* n = node(CAL_DATES, nullptr, nullptr);
        if (n == nullptr)
            return nullptr;
        do {
            int d = 0;
            if (!date(&d))
                return nullptr;
            dayNode* set = addDay(d, n->dates);
            if (set == nullptr) {
                n->dates = nullptr;
                stop("no memory", CALE_NOMEM);
                return nullptr;
            }
            n->dates = set;
        } while (accept(','));
        expect(')');
        return stopped() ? nullptr : n;
    }
    return dayPattern();
}

bool Parser::number(int* out) {
    if (peek().code != CALT_NUMBER) {
        syntax();
        return false;
    }
    take();
    errno = 0;
    long v = strtol(last_.text.c_str(), nullptr, 10);
    *out = errno == ERANGE || v > INT_MAX ? INT_MAX : static_cast<int>(v);
    return true;
}

// value: "*" | NUMBER | "-" NUMBER.
bool Parser::value(int* out) {
    if (accept('*')) {
        *out = kAnyValue;
        return true;
    }
    if (accept('-')) {
        if (!number(out))
            return false;
        *out = -*out;
        return true;
    }
    return number(out);
}

// date: month "/" day "/" year.
bool Parser::date(int* out) {
    int m = 0, d = 0, y = 0;
    if (!value(&m) || !expect('/') || !value(&d) || !expect('/') || !value(&y))
        return false;
    if (m == kAnyValue)
        m = 0;
    if (d == kAnyValue)
        d = 0;
    if (y == kAnyValue)
        y = 0;
    if (y >= 0 && y < 100)
        y += 1900;
    // A date must fit its int encoding.
    if (y < 0 || y > 9999)
        semantic(CALE_YEAR, fmt("Invalid Year spec %d ", y));
    if (d < 1 || d > 31)
        semantic(CALE_DAY, fmt(" day error <%d>", d));
    if (m < 1 || m > 12)
        semantic(CALE_MONTH, fmt(" month error <%d>", m));
    // A bad date fails the parse later; its value must not overflow meanwhile.
    const bool good = y >= 0 && y <= 9999 && d >= 1 && d <= 31 && m >= 1 && m <= 12;
    *out = good ? makeDate(y, m - 1, d) : 0;
    return true;
}

// pick: (empty) | "(" value ")" | "(" value "," value "," value ")".
bool Parser::readPick(bool* present, rangeSpec* r) {
    *present = false;
    if (stopped() || peek().code != '(')
        return !stopped();
    take();
    int a = 0, b = 0, c = 0;
    if (!value(&a))
        return false;
    if (accept(')')) {
        *r = a == kAnyValue ? rangeSpec{1, INT_MAX, 1} : rangeSpec{a, a, 1};
    } else {
        if (!expect(',') || !value(&b) || !expect(',') || !value(&c) || !expect(')'))
            return false;
        *r = {a == kAnyValue ? 1 : a, b == kAnyValue ? INT_MAX : b, c == kAnyValue ? 1 : c};
    }
    *present = true;
    return true;
}

bool Parser::pick(rangeSpec** out) {
    *out = nullptr;
    bool present = false;
    rangeSpec r;
    if (!readPick(&present, &r))
        return false;
    if (present)
        *out = newPick(r.from, r.to, r.step);
    return !present || *out != nullptr;
}

// Items of "*", number ranges and (for years) YY/FY picks and a final RANGE,
// joined by ",": which of years, months or days they are shows only at the
// token after them.
void Parser::rawList(std::vector<RawItem>* items, bool years) {
    for (;;) {
        RawItem item;
        const int c = peek().code;
        if (c == '*') {
            take();
            item.kind = RawItem::ANY;
        } else if (c == CALT_NUMBER) {
            item.kind = RawItem::NUMBERS;
            number(&item.from);
            item.to = item.from;
            item.single = true;
            if (accept('-')) {
                item.single = false;
                if (peek().code == CALT_NUMBER) {
                    number(&item.to);
                    if (item.to < item.from)
                        semantic(CALE_SYNTAX, fmt(" range error <%d-%d>", item.from, item.to));
                } else {
                    item.open = true;
                    item.to = INT_MAX;
                }
            }
        } else if (years && (c == CALT_YY || c == CALT_FY)) {
            take();
            item.kind = c == CALT_YY ? RawItem::YY : RawItem::FY;
            if (peek().code == '(' && peek(1).code == '*' && peek(2).code == ')') {
                take();
                take();
                take();
                item.every = true;
            } else {
                bool present = false;
                if (!readPick(&present, &item.pick))
                    return;
                item.every = !present;
            }
        } else if (years && c == CALT_RANGE) {
            take();
            item.kind = RawItem::RANGE;
            if (!expect('(') || !date(&item.dateFrom))
                return;
            item.dateTo = CAL_NO_DATE;  // one date: from that day on
            if (accept(',') && !date(&item.dateTo))
                return;
            if (!expect(')'))
                return;
            items->push_back(item);
            return;  // a range closes the list of years
        } else {
            syntax();
            return;
        }
        if (stopped())
            return;
        items->push_back(item);
        if (!accept(','))
            return;
    }
}

yearSpec* Parser::yearsOf(std::vector<RawItem>& items) {
    yearSpec* head = nullptr;
    for (RawItem& item : items) {
        auto* y = alloc<yearSpec>(TR_YEAR);
        if (y == nullptr)
            return head;
        appendTo(&head, y);
        switch (item.kind) {
            case RawItem::ANY:
                y->kind = YEAR_ALL;
                break;
            case RawItem::NUMBERS:
                y->kind = YEAR_NUMBERED;
                y->range = {item.from, item.to, 1};
                if (item.from < 1900 || item.to < 1900)
                    semantic(CALE_YEAR, fmt("Invalid Year spec %d-%d \n", item.from, item.to));
                break;
            case RawItem::YY:
            case RawItem::FY:
                if (item.every) {
                    y->kind = item.kind == RawItem::YY ? YEAR_ALL : YEAR_ALL_FISCAL;
                    break;
                }
                y->kind = item.kind == RawItem::YY ? YEAR_NUMBERED : YEAR_FISCAL_NUMBERED;
                y->range = item.pick;
                if (item.pick.from < 1900 || item.pick.to < 1900)
                    semantic(CALE_YEAR, fmt("Invalid Year spec %d ",
                                            item.pick.from < 1900 ? item.pick.from : item.pick.to));
                break;
            case RawItem::RANGE:
                y->kind = YEAR_DATES;
                y->from = item.dateFrom;
                y->to = item.dateTo;
                break;
        }
    }
    return head;
}

// "*" alone, or numbers only: months and days take no other list.
bool plainNumbers(const std::vector<RawItem>& items) {
    if (items.size() == 1 && items[0].kind == RawItem::ANY)
        return true;
    for (const RawItem& item : items)
        if (item.kind != RawItem::NUMBERS)
            return false;
    return !items.empty();
}

periodSpec* Parser::monthsOf(const std::vector<RawItem>& items) {
    if (!plainNumbers(items)) {
        syntax();
        return nullptr;
    }
    periodSpec* head = nullptr;
    for (const RawItem& item : items) {
        auto* p = alloc<periodSpec>(TR_PERIOD);
        if (p == nullptr)
            return head;
        appendTo(&head, p);
        if (item.kind == RawItem::ANY) {
            p->kind = PERIOD_ALL_MONTHS;
            continue;
        }
        const int to = item.open ? 12 : item.to;
        p->kind = PERIOD_MONTHS;
        p->pick = newPick(item.from, to, 1);
        if (item.single && (item.from < 1 || item.from > 12))
            semantic(CALE_MONTH, fmt(" month error <%d>", item.from));
        else if (!item.single && (item.from < 1 || item.from > 12 || to < 1 || to > 12))
            semantic(CALE_MONTH, fmt(" month error <%d-%d>", item.from, item.to));
    }
    return head;
}

daySpec* Parser::daysOf(const std::vector<RawItem>& items) {
    if (!plainNumbers(items)) {
        syntax();
        return nullptr;
    }
    daySpec* head = nullptr;
    for (const RawItem& item : items) {
        auto* d = alloc<daySpec>(TR_DAY);
        if (d == nullptr)
            return head;
        appendTo(&head, d);
        if (item.kind == RawItem::ANY) {
            d->kind = DAY_EVERY;
            continue;
        }
        d->kind = DAY_OF_MONTH;
        d->from = item.from;
        d->to = item.open ? 31 : item.to;
        // A reversed range has had its range error already.
        if (item.single && (item.from < 1 || item.from > 31))
            semantic(CALE_DAY, fmt(" day error <%d>", item.from));
        else if (!item.single && (item.from < 1 || item.from > 31 || d->to < 1 || d->to > 31))
            semantic(CALE_DAY, fmt(" day error <%d-%d>", item.from, item.to));
    }
    return head;
}

bool isMonthName(int code) {
    return code >= CALT_JAN && code <= CALT_DEC;
}
bool isWeekDayName(int code) {
    return code >= CALT_MON && code <= CALT_SUN;
}
// sun 0, mon 1 .. sat 6.
int weekDayIndex(int code) {
    return code == CALT_SUN ? 0 : code - CALT_MON + 1;
}

// monthRanges, or a WEEK, MONTH or QUARTER list.
periodSpec* Parser::periods() {
    periodSpec* head = nullptr;
    const int first = peek().code;
    if (isMonthName(first)) {
        do {
            if (!isMonthName(peek().code)) {
                syntax();
                return head;
            }
            take();
            const int m1 = last_.code - CALT_JAN;
            auto* p = alloc<periodSpec>(TR_PERIOD);
            if (p == nullptr)
                return head;
            appendTo(&head, p);
            p->kind = m1;
            if (accept('-')) {
                int m2 = 11;
                if (isMonthName(peek().code)) {
                    take();
                    m2 = last_.code - CALT_JAN;
                    if (m2 < m1)
                        semantic(CALE_MONTH, fmt(" month error <%d-%d>", m1 + 1, m2 + 1));
                }
                p->kind = PERIOD_MONTHS;
                p->pick = newPick(m1 + 1, m2 + 1, 1);
            }
        } while (accept(','));
        return head;
    }
    const int kind = first == CALT_WEEK    ? PERIOD_WEEKS
                     : first == CALT_MONTH ? PERIOD_NTH_MONTH
                                           : PERIOD_QUARTERS;
    do {
        if (!expect(first))
            return head;
        auto* p = alloc<periodSpec>(TR_PERIOD);
        if (p == nullptr)
            return head;
        appendTo(&head, p);
        p->kind = kind;
        if (!pick(&p->pick))
            return head;
    } while (accept(','));
    return head;
}

// days: "*" | numberList | weekDayItems | dayItems.
daySpec* Parser::days() {
    const int first = peek().code;
    if (first == '*' || first == CALT_NUMBER) {
        std::vector<RawItem> items;
        rawList(&items, false);
        return stopped() ? nullptr : daysOf(items);
    }
    daySpec* head = nullptr;
    if (isWeekDayName(first)) {
        do {
            if (!isWeekDayName(peek().code)) {
                syntax();
                return head;
            }
            take();
            const int w1 = weekDayIndex(last_.code);
            auto* d = alloc<daySpec>(TR_DAY);
            if (d == nullptr)
                return head;
            appendTo(&head, d);
            d->kind = w1;
            if (accept('-')) {
                int w2 = 6;
                if (isWeekDayName(peek().code)) {
                    take();
                    w2 = weekDayIndex(last_.code);
                    if (w2 < w1)
                        semantic(CALE_DAY, fmt(" week day error <%d-%d>", w1 + 1, w2 + 1));
                }
                d->kind = DAY_WEEKDAYS;
                d->from = w1 + 1;
                d->to = w2 + 1;
            } else if (!pick(&d->pick)) {
                return head;
            }
        } while (accept(','));
        return head;
    }
    if (first != CALT_DAY && first != CALT_NAME) {
        syntax();
        return nullptr;
    }
    do {
        auto* d = alloc<daySpec>(TR_DAY);
        if (d == nullptr)
            return head;
        appendTo(&head, d);
        if (accept(CALT_DAY)) {
            d->kind = DAY_PICKED;
            if (!pick(&d->pick))
                return head;
            continue;
        }
        if (!expect(CALT_NAME))
            return head;
        std::string name = last_.text;
        while (accept('@')) {
            if (!expect(CALT_NAME))
                return head;
            name += "@" + last_.text;
        }
        d->kind = DAY_CALENDAR;
        d->refName = strdup(name.c_str());
        if (d->refName == nullptr) {
            stop("no memory", CALE_NOMEM);
            return head;
        }
        if (!pick(&d->pick))
            return head;
        calendarRec* cal = nullptr;
        if (calLookupHook != nullptr) {
            cal = calLookupHook(name.c_str());
            if (cal == nullptr && calDefaultOwner != nullptr)
                cal = calLookupHook(fmt("%s@%s", name.c_str(), calDefaultOwner).c_str());
            if (cal == nullptr)
                cal = calLookupHook(fmt("%s@%s", name.c_str(), "SYS").c_str());
        }
        if (cal == nullptr)
            semantic(CALE_CAL, fmt(" calendar invalid/non-exist <%s>", name.c_str()));
        else if (cal->status == -1)
            semantic(CALE_CAL, fmt("calendar invalid/non-exist <%s>", name.c_str()));
        else
            d->ref = touchCalendar(cal);
    } while (accept(','));
    return head;
}

// dayPattern: days | years ":" days | years ":" periods ":" days.
calExpr* Parser::dayPattern() {
    auto* sel = alloc<calSpec>(TR_SPEC);
    calExpr* e = node(CAL_SPEC, nullptr, nullptr);
    if (sel == nullptr || e == nullptr)
        return nullptr;
    e->sel = sel;
    const int first = peek().code;
    if (first != '*' && first != CALT_NUMBER && first != CALT_YY && first != CALT_FY &&
        first != CALT_RANGE) {
        sel->days = days();
        return stopped() ? nullptr : e;
    }
    std::vector<RawItem> lead;
    rawList(&lead, true);
    if (stopped())
        return nullptr;
    if (!accept(':')) {
        sel->days = daysOf(lead);
        return stopped() ? nullptr : e;
    }
    sel->years = yearsOf(lead);
    const int next = peek().code;
    if (next == '*' || next == CALT_NUMBER) {
        std::vector<RawItem> second;
        rawList(&second, false);
        if (stopped())
            return nullptr;
        if (accept(':')) {
            sel->periods = monthsOf(second);
            if (!stopped())
                sel->days = days();
        } else {
            sel->days = daysOf(second);
        }
    } else if (isMonthName(next) || next == CALT_WEEK || next == CALT_MONTH ||
               next == CALT_QUARTER) {
        sel->periods = periods();
        if (expect(':'))
            sel->days = days();
    } else {
        sel->days = days();
    }
    return stopped() ? nullptr : e;
}

// A message pointer for the caller.
void giveMsg(const char** msg) {
    if (msg != nullptr)
        *msg = ss().errText.c_str();
}

void startParse(const char* text) {
    startScan(text);
    ss().errors = 0;
    ss().errText.clear();
    calerrno = 0;
}

}  // namespace

calExpr* parseCalendarExpr(const char* text, const char** msg) {
    startParse(text);
    calExpr* tree = nullptr;
    {
        Parser p;
        tree = p.expr();
        if (!p.stopped() && p.peek().code != CALT_END)
            p.syntax();
        if (p.failed())
            tree = nullptr;
        else
            p.keep();
    }
    endScan();
    giveMsg(msg);
    return tree;
}

namespace {

// list: item ("," item)*; item: "*" | NUMBER | NUMBER "-" NUMBER.  "*" is
// every value below all; a reversed range adds nothing.
bool timeItems(Parser& p, std::vector<int>* values, std::vector<std::pair<int, int>>* items,
               int all) {
    do {
        int from = 0, to = 0;
        if (p.accept('*')) {
            from = 0;
            to = all - 1;
        } else {
            if (!p.number(&from))
                return false;
            to = from;
            if (p.accept('-') && !p.number(&to))
                return false;
        }
        // A list holds at most 200 values.
        if (to >= from &&
            static_cast<long>(to) - from + 1 + static_cast<long>(values->size()) > 200) {
            p.semantic(CALE_SYNTAX, fmt(" range error <%d-%d>", from, to));
            return true;
        }
        for (long v = from; v <= to; v++)
            values->push_back(static_cast<int>(v));
        items->push_back({from, to});
    } while (p.accept(','));
    return true;
}

int* intRecord(const std::vector<int>& values) {
    auto* out = static_cast<int*>(malloc(sizeof(int) * (values.size() + 1)));
    if (out == nullptr)
        return nullptr;
    out[0] = static_cast<int>(values.size());
    std::copy(values.begin(), values.end(), out + 1);
    return out;
}

}  // namespace

int parseTimeList(const char* text, char** calName, int** hours, int** minutes, int* duration) {
    *calName = nullptr;
    *hours = nullptr;
    *minutes = nullptr;
    *duration = 0;
    startParse(text);
    std::string name;
    std::vector<int> hv, mv;
    std::vector<std::pair<int, int>> hItems, mItems;
    long dur = 0;
    bool ok = false;
    {
        Parser p;
        // times: [owner ":"] list ":" list; owner: NAME ("@" NAME)*.
        if (p.accept(CALT_NAME)) {
            name = p.last().text;
            while (p.accept('@') && p.expect(CALT_NAME))
                name += "@" + p.last().text;
            p.expect(':');
        }
        if (!p.stopped() && timeItems(p, &hv, &hItems, 24) && p.expect(':') &&
            timeItems(p, &mv, &mItems, 60)) {
            // [STRING NUMBER unit]: the duration in minutes, or hours with "h".
            if (p.accept(CALT_STRING)) {
                int n = 0;
                if (p.number(&n)) {
                    dur = n;
                    if (p.accept(CALT_H))
                        dur = std::min<long>(dur * 60, INT_MAX);
                    else
                        p.accept(CALT_M);
                }
            }
            if (!p.stopped() && p.peek().code != CALT_END)
                p.syntax();
        }
        ok = !p.failed();
        // Hours 0..24 and minutes 0..60: a value outside fails the list.
        auto bounded = [&](const std::vector<std::pair<int, int>>& items, int max) {
            for (const auto& [from, to] : items) {
                if (to >= from && (from < 0 || to > max)) {
                    p.semantic(CALE_SYNTAX, fmt(" range error <%d-%d>", from, to));
                    return false;
                }
            }
            return true;
        };
        if (ok)
            ok = bounded(hItems, 24) && bounded(mItems, 60);
    }
    endScan();
    if (!ok)
        return -1;
    *hours = intRecord(hv);
    *minutes = intRecord(mv);
    if (!name.empty())
        *calName = strdup(name.c_str());
    if (*hours == nullptr || *minutes == nullptr || (!name.empty() && *calName == nullptr)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed, %m.", "parseTimeList", "malloc");
        free(*hours);
        free(*minutes);
        free(*calName);
        *hours = *minutes = nullptr;
        *calName = nullptr;
        calerrno = CALE_NOMEM;
        return -1;
    }
    *duration = static_cast<int>(dur);
    return 0;
}

int parseIndexList(const char* text, rangeSpec** list, int* n, int* count) {
    *list = nullptr;
    *n = 0;
    *count = 0;
    startParse(text);
    std::vector<rangeSpec> items;
    int trailing = 0;
    bool ok = false;
    {
        Parser p;
        // "[" item ("," item)* "]"; item: span [":" NUMBER];
        // span: NUMBER | "-" NUMBER | NUMBER "-" | NUMBER "-" NUMBER.
        if (p.expect('[')) {
            do {
                rangeSpec r = {1, 1, 1};
                if (p.accept('-')) {
                    if (!p.number(&r.to))
                        break;
                } else {
                    if (!p.number(&r.from))
                        break;
                    r.to = r.from;
                    if (p.accept('-')) {
                        r.to = INT_MAX;
                        if (p.peek().code == CALT_NUMBER && !p.number(&r.to))
                            break;
                    }
                }
                if (p.accept(':') && !p.number(&r.step))
                    break;
                if (r.from < 1 || r.to < r.from || r.step < 1)
                    p.semantic(CALE_SYNTAX, "boundary error");
                items.push_back(r);
            } while (p.accept(','));
            if (!p.stopped() && p.expect(']') && p.accept(CALT_STRING))
                p.number(&trailing);
            if (!p.stopped() && p.peek().code != CALT_END)
                p.syntax();
        }
        ok = !p.failed();
    }
    endScan();
    if (!ok)
        return 1;
    *list = static_cast<rangeSpec*>(malloc(sizeof(rangeSpec) * (items.size() + 1)));
    if (*list == nullptr) {
        ss().errText = "No Memory";
        calerrno = CALE_NOMEM;
        return 1;
    }
    std::copy(items.begin(), items.end(), *list);
    *n = static_cast<int>(items.size());
    *count = trailing;
    return 0;
}

int checkCalendarName(const char* name, const char** msg) {
    ScanState& s = ss();
    const std::string shown = name != nullptr ? name : "";
    startScan(name);
    const char* reason = nullptr;
    std::string quoted = shown;
    Token tok = scanOne();
    const int c = tok.code;
    if (c == CALT_END) {
        reason = "Name is invalid: \"%s\"";
    } else if (c == CALT_NUMBER || c == CALT_REAL) {
        reason = "Name cannot start with digits: \"%s\"";
    } else if (isWeekDayName(c)) {
        reason = "Name cannot be name of week: \"%s\"";
    } else if (isMonthName(c)) {
        reason = "Name cannot be name of month: \"%s\"";
    } else if ((c >= CALT_YY && c <= CALT_STRING) || (c >= CALT_RANGE && c <= ')')) {
        reason = "Name cannot be reserved word: \"%s\"";
    } else if (c != CALT_NAME || !isalpha(static_cast<unsigned char>(tok.text[0]))) {
        // A lone "&" scans to the name code too; it names nothing.
        reason = "Name is invalid: \"%s\"";
    } else {
        tok = scanOne();
        if (tok.code == '@') {
            const size_t user = tok.end;
            tok = scanOne();
            if (tok.code != CALT_NAME || !isalpha(static_cast<unsigned char>(tok.text[0]))) {
                reason = "User name is wrong: \"%s\"";
                quoted = s.text.substr(user);
            } else {
                tok = scanOne();
            }
        }
        if (reason == nullptr && tok.code != CALT_END)
            reason = "Name is invalid: \"%s\"";
    }
    endScan();
    if (reason == nullptr) {
        s.nameMsg.clear();
        if (msg != nullptr)
            *msg = s.nameMsg.c_str();
        return 1;
    }
    s.nameMsg = fmt(reason, quoted.c_str());
    if (msg != nullptr)
        *msg = s.nameMsg.c_str();
    return 0;
}

const char* calErrorText() {
    return ss().errText.c_str();
}

int scanCalToken_(const char* text, char* kept, int size) {
    startScan(text);
    Token tok = scanOne();
    endScan();
    if (kept != nullptr && size > 0)
        snprintf(kept, static_cast<size_t>(size), "%s", tok.text.c_str());
    return tok.code;
}

void resetCalExpr_() {
    ScanState& s = ss();
    endScan();
    s.errText.clear();
    s.nameMsg.clear();
    s.errors = 0;
    calLookupHook = nullptr;
    calDefaultOwner = nullptr;
    calerrno = 0;
}
