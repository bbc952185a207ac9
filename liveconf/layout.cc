// The layout of value runs in the mirror: how many values a line holds and
// how far continuation lines are indented, so that values written into a
// wrapped run keep the look of the file.
#include <algorithm>
#include <map>
#include <string>

#include "liveconf/mirror.h"

namespace {

bool isValue(const itemInfoEntry& e) {
    return e.type == LIC_ELEM_WORD || e.type == LIC_ELEM_VALUE || e.subList != 0;
}

itemInfoEntry element(int type, const std::string& text) {
    itemInfoEntry e;
    e.type = type;
    e.text = text;
    return e;
}

}  // namespace

int LiC_calcPopularNumber(itemInfoList::const_iterator first, itemInfoList::const_iterator end) {
    std::map<int, int> seen;  // values on a line -> lines
    bool lineFeed = false;
    int onLine = 0;
    for (auto it = first; it != end; ++it) {
        if (it->type == LIC_ELEM_LF) {
            lineFeed = true;
            if (onLine > 0)
                seen[onLine]++;
            onLine = 0;
        } else if (isValue(*it)) {
            onLine++;
        }
    }
    if (!lineFeed)
        return 0;
    if (onLine > 0)
        seen[onLine]++;
    int best = 0, bestLines = 0;
    for (const auto& [count, lines] : seen)
        if (lines >= bestLines) {  // ascending counts: the larger wins a tie
            best = count;
            bestLines = lines;
        }
    return best;
}

int LiC_runIndent(itemInfoList::const_iterator first, itemInfoList::const_iterator end) {
    auto start = end;
    for (auto it = first; it != end; ++it)
        if (it->type == LIC_ELEM_LF)
            start = std::next(it);
    if (start == end)
        return 0;
    int width = 0;
    for (auto it = start; it != end && !isValue(*it); ++it)
        width += it->type == LIC_ELEM_TAB ? 8 : static_cast<int>(it->text.size());
    return width;
}

void LiC_insertLineBreak(itemInfoList* list, itemInfoList::iterator pos, int indent) {
    list->insert(pos, element(LIC_ELEM_BLANK, " "));
    list->insert(pos, element(LIC_ELEM_CONT, "\\"));
    list->insert(pos, element(LIC_ELEM_LF, "\n"));
    if (indent > 0)
        list->insert(pos, element(LIC_ELEM_BLANK, std::string(static_cast<size_t>(indent), ' ')));
}

void LiC_wrapRun(itemInfoList* list, itemInfoList::iterator first, itemInfoList::iterator end,
                 int n, int indent) {
    int onLine = 0;
    auto prevValue = end;
    for (auto it = first; it != end;) {
        if (it->type == LIC_ELEM_LF) {
            onLine = 0;
            prevValue = end;
            ++it;
            continue;
        }
        if (!isValue(*it)) {
            ++it;
            continue;
        }
        if (prevValue != end) {
            if (n > 0 && onLine == n) {
                // Between the two values only blanks may stand: they go.
                for (auto b = std::next(prevValue); b != it;)
                    b = list->erase(b);
                LiC_insertLineBreak(list, it, indent);
                onLine = 0;
            } else if (std::next(prevValue) == it) {
                list->insert(it, element(LIC_ELEM_BLANK, " "));
            }
        }
        onLine++;
        prevValue = it;
        ++it;
    }
}
