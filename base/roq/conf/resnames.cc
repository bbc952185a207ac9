#include "base/roq/conf/resnames.h"

#include <string>
#include <unordered_map>

#include "msg/records_shared.h"

namespace {

std::unordered_map<std::string, int>& resNames() {
    static std::unordered_map<std::string, int> names;
    return names;
}

}  // namespace

void setResNames(const sharedInfo* info) {
    std::unordered_map<std::string, int>& names = resNames();
    names.clear();
    if (info != nullptr && info->resTable != nullptr)
        for (int i = 0; i < info->nRes; i++)
            names.emplace(info->resTable[i].name, i);
    names.emplace("login", 6);
    names.emplace("swap", 9);
    names.emplace("idle", 7);
    names.emplace("cpu", 1);
}

int resNameToIndex(const char* name) {
    if (name == nullptr)
        return -1;
    auto it = resNames().find(name);
    return it == resNames().end() ? -1 : it->second;
}

void resetResNames_() {
    resNames().clear();
}
