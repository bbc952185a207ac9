// Tests and benches only: random selects over a cluster's names, functions
// and operators, the same for the same seed.  Each select is a text of at
// most a given number of bytes ("select[...]" included) that mixes what the
// requirement language reads: numeric, Boolean and string names,
// comparisons of strings with names and with numbers ("hname>0.5"),
// defined(), constants of every form (integers, fractions, leading zeros,
// integers past 64 bits), arithmetic, comparisons, && || ! and the bitwise
// operators, parentheses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testutil {

struct selectNames {
    std::vector<std::string> numeric;   // load indices, built-ins, numeric resources
    std::vector<std::string> booleans;  // Boolean resources
    // String names and, for each, the values worth comparing it with.
    struct Text {
        std::string name;
        std::vector<std::string> values;
    };
    std::vector<Text> strings;
};

class SelectGen {
  public:
    // typed: selects whose every operand has the type its operator wants
    // (numbers in arithmetic and numeric comparisons, truth values in
    // && || !), as the strict syntax requires; otherwise anything the
    // legacy syntax reads.
    SelectGen(uint64_t seed, selectNames names, bool typed = false)
        : state_(seed), names_(std::move(names)), typed_(typed) {}

    // The next select of at most maxBytes bytes.
    std::string next(size_t maxBytes = 512) {
        const size_t room = maxBytes > 9 ? maxBytes - 9 : 0;  // "select[" "]"
        std::string body = expr(0);
        // Long ones too: further terms joined on while they fit.
        const int extra = static_cast<int>(pick(4));
        for (int k = 0; k < extra; k++) {
            const std::string more =
                (typed_ ? kJoin[pick(2)] : kJoin[pick(sizeof kJoin / sizeof *kJoin)]) + expr(0);
            if (body.size() + more.size() > room)
                break;
            body += more;
        }
        while (body.size() > room) {
            body = expr(0);
        }
        return "select[" + body + "]";
    }

  private:
    static constexpr const char* kJoin[] = {"&&", "||", "&&", "||", "|", "&"};

    uint64_t pick(uint64_t n) {
        // splitmix64: good enough spread, identical on every platform.
        uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        return n == 0 ? 0 : z % n;
    }
    template <typename T>
    const T& one(const std::vector<T>& v) {
        return v[pick(v.size())];
    }

    std::string number() {
        static const char* const kNumbers[] = {
            "0",
            "1",
            "2",
            "5",
            "500",
            "0.5",
            "1.5",
            ".5",
            "5.",
            "07",
            "010",
            "0.30000000000000004",
            "100000000000000000000",
            "9007199254740993",
            "1000000",
            "3",
            "12.25",
            "00.5",
            "0",
        };
        return kNumbers[pick(sizeof kNumbers / sizeof *kNumbers)];
    }

    std::string comparison() {
        static const char* const kCmp[] = {"<", ">", "<=", ">=", "==", "!="};
        return kCmp[pick(6)];
    }

    // An operand: a name, a constant, a string comparison, defined().
    std::string operand(int depth) {
        switch (pick(depth < 3 ? 9 : 7)) {
            case 0:
            case 1:
                return names_.numeric.empty() ? number() : one(names_.numeric);
            case 2:
                return number();
            case 3:
                return names_.booleans.empty() ? number() : one(names_.booleans);
            case 4: {
                if (names_.strings.empty())
                    return number();
                const selectNames::Text& t = one(names_.strings);
                // Against one of its values, or against a number: the text
                // comparison whose number splices into Tcl's expression.
                const std::string value =
                    t.values.empty() || pick(3) == 0 ? number() : one(t.values);
                return t.name + comparison() + value;
            }
            case 5: {
                const std::vector<std::string>& from =
                    !names_.booleans.empty() && pick(2) ? names_.booleans : names_.numeric;
                return from.empty() ? number() : "defined(" + one(from) + ")";
            }
            case 6:
                return (names_.numeric.empty() ? number() : one(names_.numeric)) + comparison() +
                       number();
            case 7:
                return "(" + expr(depth + 1) + ")";
            default:
                return std::string(pick(2) ? "!" : "-") + operand(depth + 1);
        }
    }

    // Typed forms: a number, and a truth value.
    std::string numeric(int depth) {
        std::string e;
        switch (pick(depth < 3 ? 5 : 3)) {
            case 0:
            case 1:
                e = names_.numeric.empty() ? number() : one(names_.numeric);
                break;
            case 2:
                e = number();
                break;
            case 3:
                e = "(" + numeric(depth + 1) + ")";
                break;
            default:
                e = "-" + numeric(depth + 1);
                break;
        }
        static const char* const kArith[] = {"+", "-", "*", "/"};
        const int terms = static_cast<int>(pick(depth < 2 ? 3 : 1));
        for (int k = 0; k < terms; k++)
            e += std::string(kArith[pick(4)]) + numeric(depth + 1);
        return e;
    }

    std::string truth(int depth) {
        std::string e;
        switch (pick(depth < 3 ? 7 : 5)) {
            case 0:
                e = names_.booleans.empty() ? "mem>0" : one(names_.booleans);
                break;
            case 1:
                e = "defined(" +
                    (names_.booleans.empty() ? std::string("mem") : one(names_.booleans)) + ")";
                break;
            case 2:
            case 3:
                e = numeric(depth + 1) + comparison() + numeric(depth + 1);
                break;
            case 4: {
                if (names_.strings.empty()) {
                    e = "mem>0";
                    break;
                }
                const selectNames::Text& t = one(names_.strings);
                e = t.name + comparison() + (t.values.empty() ? number() : one(t.values));
                break;
            }
            case 5:
                e = "(" + truth(depth + 1) + ")";
                break;
            default:
                // "!" binds tighter than a comparison: the parentheses keep
                // it on a truth value.
                e = "!(" + truth(depth + 1) + ")";
                break;
        }
        static const char* const kLogic[] = {"&&", "||"};
        const int terms = static_cast<int>(pick(depth < 2 ? 4 : 2));
        for (int k = 0; k < terms; k++)
            e += std::string(kLogic[pick(2)]) + truth(depth + 1);
        return e;
    }

    std::string expr(int depth) {
        if (typed_)
            return truth(depth);
        static const char* const kOps[] = {"&&", "||", "+",  "-",  "*", "/", "<",  ">",
                                           "<=", ">=", "==", "!=", "|", "&", "&&", "||"};
        std::string e = operand(depth);
        const int terms = static_cast<int>(pick(depth < 2 ? 4 : 2));
        for (int k = 0; k < terms; k++)
            e += std::string(kOps[pick(sizeof kOps / sizeof *kOps)]) + operand(depth);
        return e;
    }

    uint64_t state_;
    selectNames names_;
    bool typed_ = false;
};

}  // namespace testutil
