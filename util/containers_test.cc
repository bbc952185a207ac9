// The singly linked list, the FIFO queue and the growable array.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "util/dynarray.h"
#include "util/queuelink.h"
#include "util/slist.h"

namespace {

void* tag(intptr_t v) {
    return reinterpret_cast<void*>(v);
}
intptr_t untag(void* p) {
    return reinterpret_cast<intptr_t>(p);
}

std::vector<intptr_t> walk(sList* list) {
    std::vector<intptr_t> out;
    sListNode* cursor;
    slistIterInit(list, &cursor);
    for (void* d = slistIterNext(&cursor); d != nullptr; d = slistIterNext(&cursor))
        out.push_back(untag(d));
    return out;
}

using V = std::vector<intptr_t>;

TEST(SList, PushAppendPopAndWalkOrders) {
    sList* list = slistCreate();
    for (intptr_t v : {1, 2, 3})
        ASSERT_EQ(slistPush(list, tag(v)), 0);
    EXPECT_EQ(walk(list), (V{3, 2, 1}));
    slistDestroy(list);

    list = slistCreate();
    for (intptr_t v : {1, 2, 3})
        ASSERT_EQ(slistAppend(list, tag(v)), 0);
    EXPECT_EQ(walk(list), (V{1, 2, 3}));
    EXPECT_EQ(untag(slistFirst(list)), 1);
    EXPECT_EQ(untag(slistPop(list)), 1);
    EXPECT_EQ(list->count, 2);
    EXPECT_EQ(untag(slistPopBack(list)), 3);
    EXPECT_EQ(untag(slistPopBack(list)), 2);  // the last node of a one-node list
    EXPECT_EQ(list->count, 0);
    EXPECT_EQ(list->first, nullptr);
    EXPECT_EQ(slistPop(list), nullptr);
    EXPECT_EQ(slistPopBack(list), nullptr);
    EXPECT_EQ(slistFirst(list), nullptr);
    ASSERT_EQ(slistPrepend(list, tag(7)), 0);  // usable again
    EXPECT_EQ(walk(list), (V{7}));
    slistDestroy(list);

    EXPECT_EQ(slistPush(nullptr, tag(1)), -1);
    EXPECT_EQ(slistAppend(nullptr, tag(1)), -1);
    EXPECT_EQ(slistPop(nullptr), nullptr);
    EXPECT_EQ(walk(nullptr), V{});
    slistDestroy(nullptr);
}

TEST(SList, InsertSortedPutsEqualDataAfterTheirEquals) {
    auto diff = [](void* a, void* b) { return static_cast<int>(untag(a) - untag(b)); };
    sList* list = slistCreate();
    for (intptr_t v : {3, 1, 2})
        ASSERT_EQ(slistInsertSorted(list, tag(v), diff), 0);
    EXPECT_EQ(walk(list), (V{3, 2, 1}));

    // Equal data: tell them apart by address, the newer goes after.
    static intptr_t values[] = {2, 2};
    auto byValue = [](void* a, void* b) {
        return static_cast<int>(*static_cast<intptr_t*>(a) - *static_cast<intptr_t*>(b));
    };
    sList* eq = slistCreate();
    slistInsertSorted(eq, &values[0], byValue);
    slistInsertSorted(eq, &values[1], byValue);
    EXPECT_EQ(slistPop(eq), &values[0]);
    EXPECT_EQ(slistPop(eq), &values[1]);
    slistDestroy(eq);
    slistDestroy(list);
}

TEST(SList, RemoveAndFindUseThePointerItself) {
    sList* list = slistCreate();
    for (intptr_t v : {1, 2, 3})
        slistAppend(list, tag(v));
    EXPECT_EQ(untag(slistFind(list, tag(2))), 2);
    EXPECT_EQ(slistFind(list, tag(9)), nullptr);
    EXPECT_EQ(untag(slistRemove(list, tag(2))), 2);
    EXPECT_EQ(slistRemove(list, tag(2)), nullptr);
    EXPECT_EQ(walk(list), (V{1, 3}));
    EXPECT_EQ(list->count, 2);
    slistDestroy(list);
}

TEST(SList, DestroyWithDataFreesEveryDatum) {
    static std::vector<std::string> freed;
    freed.clear();
    sList* list = slistCreate();
    slistAppend(list, const_cast<char*>("a"));
    slistAppend(list, nullptr);  // not handed to the free function
    slistAppend(list, const_cast<char*>("b"));
    slistDestroyWithData(list, [](void* d) { freed.push_back(static_cast<char*>(d)); });
    EXPECT_EQ(freed, (std::vector<std::string>{"a", "b"}));

    // The C library's free by default; the sanitizer checks nothing leaks.
    list = slistCreate();
    slistAppend(list, strdup("x"));
    slistAppend(list, strdup("y"));
    slistDestroyWithData(list, nullptr);
}

TEST(Queue, FifoOrderEmptiesAndRefills) {
    queueHead* q = init_queueLink();
    ASSERT_NE(q, nullptr);
    EXPECT_EQ(isEmpty_queueLink(q), 1);
    ASSERT_EQ(enqueue_queueLink(q, tag(1)), 0);
    EXPECT_EQ(isEmpty_queueLink(q), 0);
    EXPECT_EQ(untag(dequeue_queueLink(q)), 1);
    EXPECT_EQ(isEmpty_queueLink(q), 1);
    EXPECT_EQ(q->last, q->first);
    EXPECT_EQ(dequeue_queueLink(q), nullptr);
    for (intptr_t v : {2, 3, 4})
        ASSERT_EQ(enqueue_queueLink(q, tag(v)), 0);
    EXPECT_EQ(untag(dequeue_queueLink(q)), 2);
    EXPECT_EQ(untag(dequeue_queueLink(q)), 3);
    destroy_queueLink(q);  // one node still held

    EXPECT_EQ(isEmpty_queueLink(nullptr), -1);
    EXPECT_EQ(enqueue_queueLink(nullptr, tag(1)), -1);
    EXPECT_EQ(dequeue_queueLink(nullptr), nullptr);
    destroy_queueLink(nullptr);
}

TEST(Queue, AppendMovesTheSecondQueueBehindTheFirst) {
    queueHead* q1 = init_queueLink();
    queueHead* q2 = init_queueLink();
    EXPECT_EQ(append_queueLink(q1, q2), 0);
    enqueue_queueLink(q1, tag(1));
    enqueue_queueLink(q2, tag(2));
    enqueue_queueLink(q2, tag(3));
    EXPECT_EQ(append_queueLink(q1, q2), 1);
    EXPECT_EQ(isEmpty_queueLink(q2), 1);
    enqueue_queueLink(q1, tag(4));
    enqueue_queueLink(q2, tag(5));
    V got;
    while (void* d = dequeue_queueLink(q1))
        got.push_back(untag(d));
    EXPECT_EQ(got, (V{1, 2, 3, 4}));
    EXPECT_EQ(untag(dequeue_queueLink(q2)), 5);
    EXPECT_EQ(append_queueLink(nullptr, q2), -1);
    destroy_queueLink(q1);
    destroy_queueLink(q2);
}

// Reads the int elements of an array.
V ints(int* arr) {
    return V(arr, arr + dynArrayCount_(arr));
}

// The capacity, first of the three ints of the header in front of the
// elements (padded to the allocator's alignment).
int capacityOf(void* arr) {
    const size_t pad = (3 * sizeof(int) + alignof(std::max_align_t) - 1) /
                       alignof(std::max_align_t) * alignof(std::max_align_t);
    return *reinterpret_cast<int*>(static_cast<char*>(arr) - pad);
}

TEST(DynArray, GrowsByDoublingAndMovesTheCallersPointer) {
    void* arr = dynArrayCreate_(sizeof(int));
    ASSERT_NE(arr, nullptr);
    EXPECT_EQ(dynArrayCount_(arr), 0);
    for (intptr_t v = 0; v < 10; v++)
        ASSERT_EQ(dynArrayAppend_(&arr, tag(v * 10)), v + 1);
    EXPECT_EQ(capacityOf(arr), 10);
    ASSERT_EQ(dynArrayAppend_(&arr, tag(100)), 11);
    EXPECT_EQ(capacityOf(arr), 20);
    EXPECT_EQ(ints(static_cast<int*>(arr)), (V{0, 10, 20, 30, 40, 50, 60, 70, 80, 90, 100}));
    // Capacity is now 20: nine more fit without growth, the tenth grows again.
    for (intptr_t v = 0; v < 10; v++)
        ASSERT_EQ(dynArrayAppend_(&arr, tag(v)), 12 + v);
    EXPECT_EQ(dynArrayCount_(arr), 21);
    EXPECT_EQ(static_cast<int*>(arr)[20], 9);
    EXPECT_EQ(capacityOf(arr), 40);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(arr) % alignof(std::max_align_t), 0u);
    dynArrayFree_(arr);
    EXPECT_EQ(dynArrayFree_(nullptr), 0);
}

TEST(DynArray, InsertAndRemoveByIndex) {
    struct Case {
        const char* what;
        V start;
        int op;  // 0 insert 99 at index, 1 remove at index
        int index;
        int result;
        V after;
    };
    const Case cases[] = {
        {"insert at 0", {1, 2}, 0, 0, 3, {99, 1, 2}},
        {"insert at count appends", {1, 2}, 0, 2, 3, {1, 2, 99}},
        {"insert past count", {1, 2}, 0, 3, -1, {1, 2}},
        {"insert below 0", {1, 2}, 0, -1, -1, {1, 2}},
        {"remove first", {1, 2, 3}, 1, 0, 2, {2, 3}},
        {"remove last", {1, 2, 3}, 1, 2, 2, {1, 2}},
        {"remove at count", {1, 2}, 1, 2, -1, {1, 2}},
        {"remove below 0", {1, 2}, 1, -1, -1, {1, 2}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        void* arr = dynArrayCreate_(sizeof(int));
        for (intptr_t v : c.start)
            dynArrayAppend_(&arr, tag(v));
        int rc =
            c.op == 0 ? dynArrayInsertAt_(&arr, tag(99), c.index) : dynArrayRemoveAt_(arr, c.index);
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(ints(static_cast<int*>(arr)), c.after);
        dynArrayFree_(arr);
    }
}

TEST(DynArray, WideElementsGoThroughTheFromForms) {
    struct Pair {
        long a, b;
    };
    void* arr = dynArrayCreate_(sizeof(Pair));
    Pair p1{1, 2}, p2{3, 4};
    // A value that is only pointer-sized cannot fill a wider element.
    EXPECT_EQ(dynArrayAppend_(&arr, tag(1)), -1);
    EXPECT_EQ(dynArrayAppendFrom_(&arr, &p1), 1);
    EXPECT_EQ(dynArrayInsertFrom_(&arr, &p2, 0), 2);
    auto* pairs = static_cast<Pair*>(arr);
    EXPECT_EQ(pairs[0].a, 3);
    EXPECT_EQ(pairs[1].b, 2);
    EXPECT_EQ(dynArrayReserve_(&arr), 0);
    dynArrayFree_(arr);

    EXPECT_EQ(dynArrayCreate_(0), nullptr);
    EXPECT_EQ(dynArrayAppend_(nullptr, tag(1)), -1);
    void* none = nullptr;
    EXPECT_EQ(dynArrayAppend_(&none, tag(1)), -1);
    EXPECT_EQ(dynArrayCount_(nullptr), 0);
}

TEST(DynArray, KeepsTextPointers) {
    void* arr = dynArrayCreate_(sizeof(char*));
    const char* texts[] = {"A=1", "B=2"};
    for (const char* t : texts)
        dynArrayAppend_(&arr, const_cast<char*>(t));
    auto** got = static_cast<char**>(arr);
    EXPECT_STREQ(got[0], "A=1");
    EXPECT_STREQ(got[1], "B=2");
    dynArrayFree_(arr);
}

}  // namespace
