// Expansion of condensed host names, group by group.
#include "base/roq/conf/condensed.h"

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/errors.h"

namespace {

struct expandError {
    int code;
    int err;
};

const expandError kBadSpec = {344, NQE_COND_BAD_SPEC};

// Reads an index of decimal digits at *p: its value and its width.
bool readIndex(const char*& p, long* value, int* width, expandError* error) {
    const char* start = p;
    while (isdigit(static_cast<unsigned char>(*p)))
        p++;
    *width = static_cast<int>(p - start);
    if (*width == 0) {
        *error = kBadSpec;
        return false;
    }
    if (*width > 9) {
        *error = {346, NQE_COND_TOO_MANY_DIGITS};
        return false;
    }
    *value = strtol(std::string(start, p).c_str(), nullptr, 10);
    return true;
}

// Appends to out every name the expression stands for.
bool expand(const std::string& expr, std::vector<std::string>* out, long max, expandError* error) {
    size_t open = expr.find('[');
    if (open == std::string::npos) {
        if (expr.empty() || expr.find(']') != std::string::npos) {
            *error = kBadSpec;
            return false;
        }
        if (static_cast<long>(out->size()) >= max) {
            *error = {375, NQE_TOO_MANY_ASKED_HOSTS};
            return false;
        }
        out->push_back(expr);
        return true;
    }
    size_t close = expr.find(']', open);
    if (open == 0 || close == std::string::npos || expr.find(']') < open) {
        *error = kBadSpec;
        return false;
    }
    std::string prefix = expr.substr(0, open);
    std::string items = expr.substr(open + 1, close - open - 1);
    std::string suffix = expr.substr(close + 1);
    const char* p = items.c_str();
    while (true) {
        long start, end;
        int width, endWidth;
        if (!readIndex(p, &start, &width, error))
            return false;
        end = start;
        if (*p == '-' || *p == ':') {
            p++;
            if (!readIndex(p, &end, &endWidth, error))
                return false;
            if (end < start) {
                *error = {345, NQE_COND_START_GT_END};
                return false;
            }
        }
        for (long n = start; n <= end; n++) {
            char num[16];
            snprintf(num, sizeof num, "%0*ld", width, n);
            if (!expand(prefix + num + suffix, out, max, error))
                return false;
        }
        if (*p == '\0')
            return true;
        if (*p != ',') {
            *error = kBadSpec;
            return false;
        }
        p++;
    }
}

}  // namespace

char** expandCondensedNames(const char* expr, int* count, int max, int* code) {
    std::vector<std::string> names;
    expandError error = {0, 0};
    if (count)
        *count = 0;
    if (expr == nullptr || !expand(expr, &names, max, &error)) {
        if (expr == nullptr)
            error = kBadSpec;
        if (code)
            *code = error.code;
        nqerrno = error.err;
        return nullptr;
    }
    auto** list = static_cast<char**>(calloc(names.size() + 1, sizeof(char*)));
    for (size_t i = 0; list && i < names.size(); i++) {
        list[i] = strdup(names[i].c_str());
        if (list[i] == nullptr) {
            for (size_t k = 0; k < i; k++)
                free(list[k]);
            free(list);
            list = nullptr;
        }
    }
    if (list == nullptr) {
        if (code)
            *code = 55;
        nqerrno = NQE_NO_MEMORY;
        return nullptr;
    }
    if (count)
        *count = static_cast<int>(names.size());
    if (code)
        *code = 0;
    return list;
}
