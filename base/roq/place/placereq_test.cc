// The preferred-name lists of placement requests.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "base/roq/place/placereq.h"

namespace {

// The lists of the preferred-name hash keep the names in request order,
// as copies, through every growth of their array.
TEST(PreferredNames, ListsKeepOrderAndOwnTheirCopies) {
    for (int n : {1, 2, 3, 5, 9}) {
        SCOPED_TRACE(n);
        auto* l = static_cast<nameList*>(calloc(1, sizeof(nameList)));
        ASSERT_NE(l, nullptr);
        std::vector<std::string> names;
        for (int i = 0; i < n; i++) {
            names.push_back("h" + std::to_string(i) + ".dom");
            ASSERT_EQ(nameListAppend(l, names.back().c_str()), 0);
        }
        ASSERT_EQ(l->count, n);
        for (int i = 0; i < n; i++) {
            EXPECT_STREQ(l->names[i], names[static_cast<size_t>(i)].c_str());
            EXPECT_NE(l->names[i], names[static_cast<size_t>(i)].c_str());
        }
        freeNameList(l);
    }
    freeNameList(nullptr);
}

}  // namespace
