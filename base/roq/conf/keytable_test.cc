// Key-table release and the rewrite of "[all ~host ...]" locations.
#include "base/roq/conf/keytable.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "base/roq/conf/confsection.h"
#include "util/errors.h"

namespace {

// A host list built for one call, as the rewrite takes its names over.
struct Hosts {
    std::vector<char*> names;
    hostNameList list{};
    explicit Hosts(std::vector<const char*> hosts) {
        for (const char* h : hosts)
            names.push_back(strdup(h));
        list.count = static_cast<int>(names.size());
        list.names = names.data();
    }
    ~Hosts() {
        for (char* n : names)
            free(n);
    }
    bool allTaken() const {
        for (char* n : names)
            if (n != nullptr)
                return false;
        return true;
    }
};

std::string joined(char** names, int count) {
    std::string s;
    for (int i = 0; i < count; i++)
        s += (i ? "," : "") + std::string(names[i]);
    return s;
}

TEST(NegNotation, RewritesTheAllGroup) {
    struct Case {
        const char* location;
        int result;
        const char* rewritten;  // the location afterwards
        const char* excluded;
    };
    const Case cases[] = {
        {"[all ~hostB]", 2, "[hostA hostC]", "hostB"},
        {"x [all ~HOSTA.dom ~hostC] y", 1, "x [hostB] y", "HOSTA.dom,hostC"},
        {"(2@[all ~hostA])", 2, "(2@[hostB hostC])", "hostA"},
        {"[all ~hostA ~hostB ~hostC]", 0, "[]", "hostA,hostB,hostC"},
        {"[  all ~hostA]", 2, "[hostB hostC]", "hostA"},
        {"[all hostB ~hostA]", 2, "[hostB hostC]", "hostA"},  // words without ~ are ignored
        {"[all ~ghost]", 3, "[hostA hostB hostC]", "ghost"},
        {"[all ~hostA]x", 2, "[hostB hostC]x", "hostA"},
        {"[all ~#bad]", -1, "[all ~#bad]", ""},
        {"[all ~]", -1, "[all ~]", ""},
        {"all ~hostA", -1, "all ~hostA", ""},
        {"[all ~hostA", -1, "[all ~hostA", ""},
        {"[xall ~hostA]", -1, "[xall ~hostA]", ""},
        {"[every ~hostA]", -1, "[every ~hostA]", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.location);
        Hosts hosts({"hostA", "hostB", "hostC"});
        char* location = strdup(c.location);
        char** excluded = nullptr;
        int excludedCount = -1;
        EXPECT_EQ(convertNegNotation_(&location, &hosts.list, &excluded, &excludedCount), c.result);
        EXPECT_STREQ(location, c.rewritten);
        if (c.result >= 0) {
            EXPECT_TRUE(hosts.allTaken());
            EXPECT_EQ(joined(excluded, excludedCount), c.excluded);
        } else {
            EXPECT_EQ(excluded, nullptr);
            EXPECT_EQ(excludedCount, 0);
        }
        freeStringArray(excluded, excludedCount);
        free(location);
    }
}

TEST(NegNotation, ExcludedNamesAreReleasedWhenNotWanted) {
    Hosts hosts({"hostA", "hostB"});
    char* location = strdup("[all ~hostA]");
    EXPECT_EQ(convertNegNotation_(&location, &hosts.list, nullptr, nullptr), 1);
    EXPECT_STREQ(location, "[hostB]");
    free(location);
}

TEST(NegNotation, ExpandAllOverAnEmptyList) {
    Hosts hosts({});
    char* list = nullptr;
    char** excluded = nullptr;
    int n = -1;
    EXPECT_EQ(expandAllNotation("all ~a", &list, &hosts.list, &excluded, &n), 0);
    EXPECT_STREQ(list, "");
    EXPECT_EQ(joined(excluded, n), "a");
    freeStringArray(excluded, n);
    free(list);
    EXPECT_EQ(expandAllNotation("most ~a", &list, &hosts.list, nullptr, nullptr), -1);
}

TEST(KeyTableRelease, ValuesAndArraysAreFreed) {
    confKey keys[] = {
        {"A", strdup("a"), 0}, {"B", strdup("b"), -1}, {"C", nullptr, 2}, {nullptr, nullptr, -1}};
    freeKeyListValues(keys);  // the sanitizer reports anything left
    for (int i = 0; i < 3; i++)
        EXPECT_EQ(keys[i].value, nullptr);
    freeKeyListValues(nullptr);

    auto** texts = static_cast<char**>(calloc(3, sizeof(char*)));
    texts[0] = strdup("x");
    texts[2] = strdup("z");
    freeStringArray(texts, 3);
    freeStringArray(nullptr, 3);
    // An array made for no names is freed all the same.
    freeStringArray(static_cast<char**>(calloc(1, sizeof(char*))), 0);
}

}  // namespace
