// The calendar languages (expressions, evaluated over a short span; time
// lists; index lists; calendar names) and the trimming of translated Tcl
// select scripts.  The first byte picks the language, the rest up to a NUL
// is the text.
#include <cstdlib>
#include <string>

#include "base/roq/place/calexpr.h"
#include "base/roq/place/compositereq.h"
#include "base/roq/place/tcltrim.h"
#include "fuzz/fuzzsupport.h"

namespace {

// An explicit range of days is evaluated whole, from its first day on
// (weeks and months are counted from there), and evaluation work grows
// with the square of its length: decades are the evaluator's own cost, not
// the parser's, so such trees are parsed but not evaluated.
bool shortRanges(const calExpr* tree) {
    if (tree == nullptr)
        return true;
    if (tree->sel != nullptr)
        for (const yearSpec* y = tree->sel->years; y != nullptr; y = y->next)
            if ((y->kind == YEAR_DATES && y->from < 20150000) ||
                ((y->kind == YEAR_NUMBERED || y->kind == YEAR_FISCAL_NUMBERED) &&
                 y->range.from >= 0 && y->range.from < 2015))
                return false;
    return shortRanges(tree->left) && shortRanges(tree->right);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    uint8_t which = in.byte();
    std::string text = in.text();
    switch (which % 5) {
        case 0: {
            calExpr* tree = parseCalendarExpr(text.c_str(), nullptr);
            // One month: long spans make evaluation, not parsing, the cost.
            if (shortRanges(tree))
                releaseDays(evalCalExpr(20190000 + 1, 20190031, tree));
            freeCalExpr(tree);
            break;
        }
        case 1: {
            char* name = nullptr;
            int* hours = nullptr;
            int* minutes = nullptr;
            int duration = 0;
            if (parseTimeList(text.c_str(), &name, &hours, &minutes, &duration) == 0) {
                free(name);
                free(hours);
                free(minutes);
            }
            break;
        }
        case 2: {
            rangeSpec* list = nullptr;
            int n = 0, count = 0;
            if (parseIndexList(text.c_str(), &list, &n, &count) == 0)
                free(list);
            break;
        }
        case 3: {
            const char* msg = nullptr;
            (void)checkCalendarName(text.c_str(), &msg);
            break;
        }
        default: {
            resetCompositeReq_();
            setResReqHint(which & 0x80 ? 1 : 0);
            (void)addResReqTrimCriterion("mem");
            tclTrimState st = {};
            (void)trimTclResReq(&st, text.c_str());
            freeTclTrimState(&st);
            break;
        }
    }
    return 0;
}
