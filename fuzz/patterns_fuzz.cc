// The small languages of names and values: condensed host names (expanded,
// kept, counted), host-name ranges (checked, counted, walked, matched),
// address patterns and host lists, size units and time windows.  The first
// byte picks the language, the rest up to a NUL is the text.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/timewindow.h"
#include "fuzz/fuzzsupport.h"
#include "msg/hostrange.h"
#include "util/addrpattern.h"
#include "util/condensed.h"
#include "util/sizeunit.h"

namespace {

void freeNames(char** names, int count) {
    if (names == nullptr)
        return;
    for (int i = 0; i < count; i++)
        free(names[i]);
    free(names);
}

void condensed(const std::string& text, bool keep) {
    int count = 0, code = 0;
    // Tens of thousands of names within the maximum are linear work that
    // takes seconds under the sanitizers; past the maximum the expansion
    // must refuse before making any name, so that still runs.
    const int64_t many = fuzz::hostNameCount(text);
    if (many > 8192 && many <= CONDENSED_EXPAND_MAX) {
        (void)countCondensedNames(text.c_str(), &code);
        return;
    }
    char** names = keep ? expandCondensedKeep(text.c_str(), &count, 2147483647, &code)
                        : expandCondensedNames(text.c_str(), &count, 2147483647, &code);
    freeNames(names, count);
    (void)countCondensedNames(text.c_str(), &code);
}

void range(const std::string& text) {
    std::vector<char> copy(text.begin(), text.end());
    copy.push_back('\0');
    (void)checkRangeSyntax(copy.data());
    // The walk's first names: each step reads the pattern again, so a
    // whole range is the hosts-file targets' part (they walk every line's
    // range as the readers do).
    long long n = countRangeNames(text.c_str());
    if (n > 0 && n <= HOSTRANGE_EXPAND_MAX) {
        char buf[HOSTRANGE_NAME_MAX];
        buf[0] = '\0';
        for (long long i = 0;
             i <= std::min(n, 4096LL) && nextAlphaNumericRange(buf, sizeof buf, text.c_str());
             i++) {
        }
    }
    (void)isRangeMatch("node12.dom.com", text.c_str());
    (void)isRangeNameOf("node12", text.c_str());
    const char* cursor = text.c_str();
    for (int i = 0; i < 64 && nextRangeToken(&cursor, " ,"); i++) {
    }
}

void addresses(const std::string& text) {
    (void)validateAddrRange(text.c_str());
    (void)matchAddrPatternList_(text.c_str(), "10.1.2.3");
    (void)matchAddrPatternList_(text.c_str(), "fe80::1:2");
    (void)addrListHasFamily_(text.c_str(), 10);
    // The same text as a list of host entries.
    std::vector<std::string> words;
    size_t at = 0;
    while (words.size() < 16 && at < text.size()) {
        size_t end = text.find(' ', at);
        if (end == std::string::npos)
            end = text.size();
        if (end > at)
            words.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    // Ranges or condensed names of more than 8,192 names in all are linear
    // work that takes seconds under the sanitizers; the hosts-file targets
    // walk the ranges, the condensed-name cases above the rest.
    long long total = 0;
    for (const auto& w : words) {
        const long long n = countRangeNames(w.c_str());
        if (n > 0 && (total += n) > 8192)
            return;
    }
    if (fuzz::manyHostNames(text))
        return;
    std::vector<char*> entries;
    for (auto& w : words)
        entries.push_back(&w[0]);
    char** out = nullptr;
    int failed = 0, detail = 0;
    int n =
        expandHostlist(entries.data(), static_cast<int>(entries.size()), &out, &failed, &detail);
    freeNames(out, n > 0 ? n : 0);
}

void window(const std::string& text) {
    timeWindow w;
    memset(&w, 0, sizeof w);
    (void)createWindow(text.c_str(), &w);
    free(w.windows);
    freeWeekWindows(w.week);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    fuzz::Input in(data, size);
    uint8_t which = in.byte();
    std::string text = in.text();
    switch (which % 6) {
        case 0:
            condensed(text, false);
            break;
        case 1:
            condensed(text, true);
            break;
        case 2:
            range(text);
            break;
        case 3:
            addresses(text);
            break;
        case 4:
            resetSizeUnit_();
            (void)sizeUnit(text.c_str());
            break;
        default:
            window(text);
            break;
    }
    return 0;
}
