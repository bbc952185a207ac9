// Named-option parsing.  A name of the specification matches an option
// equal to it, or one it begins (the rest then being the option's own
// argument); the first name that matches either way decides.
#include "util/optparse.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

int nqOptInd = 1;
char* nqOptArg = nullptr;

namespace {

char gName[16];
char gColon[] = ":";

char* optError(char* errbuf, const char* fmt, const char* prog, const char* option) {
    if (errbuf)
        snprintf(errbuf, NQ_OPT_ERRBUF_SIZE, fmt, prog ? prog : "", option);
    else
        fprintf(stderr, fmt, prog ? prog : "", option);
    return gColon;
}

char* returnName(const char* name, size_t len) {
    if (len > sizeof gName - 1)
        len = sizeof gName - 1;
    memcpy(gName, name, len);
    gName[len] = '\0';
    return gName;
}

}  // namespace

void resetOptParser_() {
    nqOptInd = 1;
    nqOptArg = nullptr;
}

char* getOptName_(int argc, char** argv, const char* spec, char* errbuf) {
    nqOptArg = nullptr;
    if (argv == nullptr || spec == nullptr || nqOptInd >= argc || argv[nqOptInd] == nullptr ||
        argv[nqOptInd][0] != '-')
        return nullptr;
    if (strcmp(argv[nqOptInd], "--") == 0) {
        nqOptInd++;
        return nullptr;
    }
    const char* prog = argv[0];
    char* option = argv[nqOptInd] + 1;
    size_t optLen = strlen(option);
    for (const char* name = spec; *name;) {
        size_t len = strcspn(name, "|:");
        if (name[len] == '\0')
            return gColon;  // a last name without its ending
        bool takesArg = name[len] == ':';
        if (len == optLen && strncmp(name, option, len) == 0) {
            if (takesArg) {
                if (nqOptInd + 1 >= argc || argv[nqOptInd + 1] == nullptr) {
                    nqOptInd++;
                    return optError(errbuf, "%s: option requires an argument -- %s\n", prog,
                                    option);
                }
                nqOptArg = argv[nqOptInd + 1];
                nqOptInd += 2;
            } else {
                nqOptInd++;
            }
            return returnName(name, len);
        }
        if (len < optLen && strncmp(name, option, len) == 0) {
            if (!takesArg) {
                nqOptInd++;
                return optError(errbuf, "%s: option cannot have an argument -- %s\n", prog, option);
            }
            nqOptArg = option + len;
            nqOptInd++;
            return returnName(name, len);
        }
        name += len + 1;
    }
    nqOptInd++;
    return optError(errbuf, "%s: illegal option -- %s\n", prog, option);
}
