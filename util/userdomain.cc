#include "util/userdomain.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "util/params.h"

std::vector<std::string> userDomains() {
    const char* list = nqParamValue(NQP_NQX_USER_DOMAIN);
    std::vector<std::string> out;
    if (list == nullptr) {
        out.push_back(".");
        return out;
    }
    std::string word;
    for (const char* p = list;; p++) {
        if (*p == '\0' || *p == ':' || isspace(static_cast<unsigned char>(*p))) {
            if (!word.empty())
                out.push_back(word);
            word.clear();
            if (*p == '\0')
                break;
        } else {
            word += *p;
        }
    }
    return out;
}

int isUserDomain(const char* domain) {
    if (domain == nullptr)
        return 0;
    for (const std::string& d : userDomains())
        if (strcasecmp(d.c_str(), domain) == 0)
            return 1;
    return 0;
}

int hasUserDomain(const char* name) {
    if (name == nullptr)
        return 0;
    const char* bs = strchr(name, '\\');
    if (bs == nullptr || bs - name > 79)
        return 0;
    return isUserDomain(std::string(name, bs).c_str());
}

const char* stripUserDomain(const char* name) {
    if (name != nullptr && hasUserDomain(name))
        return strchr(name, '\\') + 1;
    return name;
}
