#include "util/logthread.h"

int isLogThreadEnabled_() {
    return 0;
}

int logThreadMsg_(int /*level*/, const char* /*fmt*/, va_list /*ap*/) {
    return -1;
}
