// Process helpers of the socket layer.

#include "msg/procutil.h"

#include <cstdlib>
#include <cstring>
#include <string>

#include "util/errors.h"

int setCpuAffinity(const char* /*role*/, const char* /*cpuList*/) {
    return 0;
}

char* getNthColonField_(const char* text, int n) {
    if (text == nullptr || *text == '\0' || n < 0) {
        nqerrno = NQE_BAD_ARGS;
        return nullptr;
    }
    std::string all(text, strnlen(text, 511));
    std::string field;
    if (n == 0) {
        field = all;
    } else {
        size_t start = 0;
        for (int i = 1; i < n; ++i) {
            size_t colon = all.find(':', start);
            if (colon == std::string::npos) {
                nqerrno = NQE_BAD_ARGS;
                return nullptr;
            }
            start = colon + 1;
        }
        size_t end = all.find(':', start);
        field = all.substr(start, end == std::string::npos ? std::string::npos : end - start);
    }
    char* out = strdup(field.c_str());
    if (out == nullptr)
        nqerrno = NQE_NO_MEM;
    return out;
}

int blockAllSignals_() {
    return 0;
}

int blockSignal_(int /*sig*/) {
    return 0;
}
