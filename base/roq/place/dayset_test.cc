// Day sets: the set operations and the node pool.
#include "base/roq/place/dayset.h"

#include <gtest/gtest.h>

#include <climits>
#include <initializer_list>
#include <string>
#include <vector>

#include "base/roq/place/testhooks.h"

namespace {

dayNode* make(std::initializer_list<int> values) {
    dayNode* head = nullptr;
    dayNode** tail = &head;
    for (int v : values) {
        *tail = newDayNode(v);
        tail = &(*tail)->next;
    }
    return head;
}

std::vector<int> takeSet(dayNode* set) {
    std::vector<int> out;
    for (const dayNode* d = set; d; d = d->next)
        out.push_back(d->value);
    releaseDays(set);
    return out;
}

class DaySet : public ::testing::Test {
  protected:
    void TearDown() override { freeDayPool(); }
};

TEST_F(DaySet, OperationsTable) {
    using V = std::vector<int>;
    EXPECT_EQ(takeSet(restrictDays(5, 9, make({1, 5, 7, 9, 12}))), (V{5, 7, 9}));
    EXPECT_EQ(takeSet(restrictDays(9, 5, make({1, 5, 7}))), V{});
    EXPECT_EQ(takeSet(restrictDays(20, 30, make({1, 5}))), V{});
    EXPECT_EQ(takeSet(restrictDays(0, 3, make({1, 5}))), V{1});
    EXPECT_EQ(takeSet(unionDays(make({1, 3}), make({3, 4}))), (V{1, 3, 3, 4}));
    EXPECT_EQ(takeSet(unionDays(nullptr, make({2}))), V{2});
    EXPECT_EQ(takeSet(intersectDays(make({1, 3, 5}), make({3, 4, 5}))), (V{3, 5}));
    EXPECT_EQ(takeSet(minusDays(make({1, 3, 5}), make({3, 4, 5}))), V{1});
    EXPECT_EQ(takeSet(intersectDays(make({1, 2}), nullptr)), V{});
    EXPECT_EQ(takeSet(minusDays(make({1, 2}), nullptr)), (V{1, 2}));
    // -1 is an ordinary value: no marker value is reserved.
    EXPECT_EQ(takeSet(intersectDays(make({-1, 2}), make({-1}))), V{-1});
    EXPECT_EQ(takeSet(addDay(3, make({1, 3}))), (V{1, 3}));
    EXPECT_EQ(takeSet(addDay(0, make({1}))), (V{0, 1}));
    EXPECT_EQ(takeSet(addDay(2, make({1, 3}))), (V{1, 2, 3}));
    EXPECT_EQ(takeSet(removeDay(3, make({1, 3, 3}))), (V{1, 3}));
    EXPECT_EQ(takeSet(removeDay(1, make({1}))), V{});

    dayNode* s = make({4, 5});
    EXPECT_EQ(nthDay(3, s), 0);
    EXPECT_EQ(nthDay(0, s), 0);
    EXPECT_EQ(nthDay(2, s), 5);
    EXPECT_EQ(dayCount(s), 2);
    EXPECT_EQ(hasDay(5, s), 1);
    EXPECT_EQ(hasDay(6, s), 0);
    dayNode* t = make({4, 5});
    EXPECT_EQ(daysEqual(s, t), 1);
    t = addDay(6, t);
    EXPECT_EQ(daysEqual(s, t), 0);
    releaseDays(s);
    releaseDays(t);
}

TEST_F(DaySet, ReleasedNodesAreReused) {
    dayNode* s = make({1, 2, 3});
    int pooled = dayPoolSize_();
    releaseDays(s);
    EXPECT_EQ(dayPoolSize_(), pooled + 3);
    dayNode* again = newDayNode(9);
    EXPECT_EQ(again, s);  // the pool hands back the released head first
    EXPECT_EQ(dayPoolSize_(), pooled + 2);
    EXPECT_EQ(again->value, 9);
    EXPECT_EQ(again->next, nullptr);
    releaseDays(again);
    freeDayPool();
    EXPECT_EQ(dayPoolSize_(), 0);
}

TEST_F(DaySet, ListCopies) {
    intList c = {7, nullptr}, b = {2, &c}, a = {5, &b};
    EXPECT_EQ(takeSet(copyDayList(&a)), (std::vector<int>{5, 2, 7}));
    EXPECT_EQ(copyDayList(nullptr), nullptr);

    int to[8] = {};
    const int all[] = {INT_MAX};
    copyIntList(to, all, 4);
    EXPECT_EQ(std::vector<int>(to, to + 5), (std::vector<int>{4, 0, 1, 2, 3}));
    const int some[] = {2, 10, 20};
    copyIntList(to, some, 4);
    EXPECT_EQ(std::vector<int>(to, to + 3), (std::vector<int>{2, 10, 20}));
}

}  // namespace
