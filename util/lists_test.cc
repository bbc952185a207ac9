// Named lists: order, counts, splices, observers, iterators and walks.
#include "util/lists.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "util/logger.h"

namespace {

struct Rec {
    listEntry links;
    const char* text;
};

// Collects what the logger writes to standard error during a test.
class ListLogCapture {
  public:
    ListLogCapture() {
        nq_openlog("lists_test", nullptr, 1, "LOG_DEBUG3");
        testing::internal::CaptureStderr();
    }
    std::string text() { return testing::internal::GetCapturedStderr(); }
};

size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1))
        n++;
    return n;
}

std::string order(listHead* list) {
    std::string s;
    for (auto* e = static_cast<Rec*>(listGetFrontEntry(list)); e != nullptr;) {
        s += e->text;
        e = e->links.forw == listRing(list) ? nullptr : listRecord<Rec>(e->links.forw);
    }
    return s;
}

std::string backwards(listHead* list) {
    std::string s;
    for (auto* e = static_cast<Rec*>(listGetBackEntry(list)); e != nullptr;) {
        s += e->text;
        e = e->links.back == listRing(list) ? nullptr : listRecord<Rec>(e->links.back);
    }
    return s;
}

struct ListFixture : testing::Test {
    Rec a{{nullptr, nullptr}, "a"}, b{{nullptr, nullptr}, "b"}, c{{nullptr, nullptr}, "c"},
        d{{nullptr, nullptr}, "d"}, e{{nullptr, nullptr}, "e"};
    listHead* list = listCreate("main");
    ~ListFixture() override {
        listRemoveAllEntries(list);
        listDestroy(list, nullptr);
    }
};

TEST_F(ListFixture, NewListIsEmptyAndNamed) {
    EXPECT_STREQ(list->name, "main");
    EXPECT_EQ(listGetFrontEntry(list), nullptr);
    EXPECT_EQ(listGetBackEntry(list), nullptr);
    listIterator* it = listIteratorCreate("it");
    ASSERT_EQ(listIteratorAttach(it, list), 0);
    EXPECT_EQ(listIteratorIsEndOfList(it), 1);
    EXPECT_EQ(listIteratorGetCurEntry(it), nullptr);
    listIteratorDestroy(it);

    listHead* unnamed = listCreate(nullptr);
    ASSERT_NE(unnamed, nullptr);
    EXPECT_STREQ(unnamed->name, "");
    listDestroy(unnamed, nullptr);
}

TEST_F(ListFixture, InsertionsPlaceEntriesAndCount) {
    struct Case {
        const char* what;
        void (*build)(ListFixture&);
        const char* expected;
    };
    const Case cases[] = {
        {"front A then B",
         [](ListFixture& f) {
             listInsertEntryAtFront(f.list, &f.a);
             listInsertEntryAtFront(f.list, &f.b);
         },
         "ba"},
        {"back A then B",
         [](ListFixture& f) {
             listInsertEntryAtBack(f.list, &f.a);
             listInsertEntryAtBack(f.list, &f.b);
         },
         "ab"},
        {"before the head appends",
         [](ListFixture& f) {
             listInsertEntryAtBack(f.list, &f.a);
             listInsertEntryBefore(f.list, f.list, &f.b);
         },
         "ab"},
        {"before and after an entry",
         [](ListFixture& f) {
             listInsertEntryAtBack(f.list, &f.a);
             listInsertEntryAtBack(f.list, &f.c);
             listInsertEntryBefore(f.list, &f.c, &f.b);
             listInsertEntryAfter(f.list, &f.c, &f.d);
             listInsertEntryAfter(f.list, f.list, &f.e);  // after the head: first
         },
         "eabcd"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        listRemoveAllEntries(list);
        c.build(*this);
        EXPECT_EQ(order(list), c.expected);
        std::string rev(c.expected);
        EXPECT_EQ(backwards(list), std::string(rev.rbegin(), rev.rend()));
        EXPECT_EQ(list->numEnts, static_cast<int>(rev.size()));
    }
}

TEST_F(ListFixture, NullArgumentsAreRefusedWithCodeAndMessage) {
    ListLogCapture log;
    listErrorCode = 0;
    EXPECT_EQ(listInsertEntryAtBack(nullptr, &a), -1);
    EXPECT_EQ(listInsertEntryAtBack(list, nullptr), -1);
    EXPECT_EQ(listInsertEntryAfter(list, nullptr, &a), -1);
    EXPECT_EQ(listErrorCode, LIST_ERR_BADARG);
    EXPECT_EQ(list->numEnts, 0);
    std::string out = log.text();
    EXPECT_NE(out.find("listInsertEntryBefore: expected a non-null list but got a null one"),
              std::string::npos);
    EXPECT_NE(out.find("listInsertEntryBefore: expected a non-null entry but got a null one"),
              std::string::npos);
    EXPECT_NE(out.find("listInsertEntryBefore: expected a non-null successor but got a null one"),
              std::string::npos);
}

TEST_F(ListFixture, RemovalKeepsLinksAndIgnoresUnlinkedEntries) {
    listInsertEntryAtBack(list, &a);
    listInsertEntryAtBack(list, &b);
    listInsertEntryAtBack(list, &c);
    listRemoveEntry(list, &b);
    EXPECT_EQ(order(list), "ac");
    EXPECT_EQ(list->numEnts, 2);
    EXPECT_EQ(b.links.forw, &c.links);  // the removed entry's links keep their values
    EXPECT_EQ(b.links.back, &a.links);

    Rec loose{{nullptr, nullptr}, "x"};
    listRemoveEntry(list, &loose);
    EXPECT_EQ(list->numEnts, 2);
    EXPECT_EQ(order(list), "ac");
}

TEST_F(ListFixture, DestroyAllEntriesHandsEachToTheFreeFunction) {
    static std::vector<std::string> freed;
    freed.clear();
    listInsertEntryAtBack(list, &a);
    listInsertEntryAtBack(list, &b);
    listDestroyAllEntries(list, [](void* e) { freed.push_back(static_cast<Rec*>(e)->text); });
    EXPECT_EQ(freed, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(list->numEnts, 0);

    // Without a function the C library's free takes heap entries.
    listHead* heap = listCreate("heap");
    for (int i = 0; i < 3; i++)
        listInsertEntryAtBack(heap, calloc(1, sizeof(Rec)));
    listDestroy(heap, nullptr);  // leak-checked by the sanitizer
}

TEST_F(ListFixture, SpliceAtBackMovesEverythingAndEmptiesTheSource) {
    listHead* list2 = listCreate("two");
    listInsertEntryAtBack(list2, &a);
    listInsertEntryAtBack(list2, &b);
    listInsertEntryAtBack(list2, &c);
    listInsertListAtBack(list, list2);
    EXPECT_EQ(order(list), "abc");
    EXPECT_EQ(backwards(list), "cba");
    EXPECT_EQ(list->numEnts, 3);
    EXPECT_EQ(list2->numEnts, 0);
    EXPECT_EQ(listGetFrontEntry(list2), nullptr);

    // list2 is reusable, and a second splice lands behind the first.
    listInsertEntryAtBack(list2, &d);
    listInsertEntryAtBack(list2, &e);
    listInsertListAtBack(list, list2);
    EXPECT_EQ(order(list), "abcde");
    EXPECT_EQ(list->numEnts, 5);

    listInsertListAtBack(list, list2);  // empty list2 changes nothing
    EXPECT_EQ(list->numEnts, 5);
    listDestroy(list2, nullptr);
}

TEST_F(ListFixture, SpliceAfterAnEntryAndIntoAnEmptyList) {
    listHead* list2 = listCreate("two");
    listInsertEntryAtBack(list2, &c);
    listInsertEntryAtBack(list2, &d);
    {
        ListLogCapture log;
        listInsertListAfter(list, list, list2);  // list1 empty: refused
        EXPECT_NE(log.text().find("listInsertListAfter: expected a non-null list1 empty"),
                  std::string::npos);
    }
    EXPECT_EQ(order(list2), "cd");
    EXPECT_EQ(list2->numEnts, 2);

    listInsertEntryAtBack(list, &a);
    listInsertEntryAtBack(list, &b);
    listInsertListAfter(list, &a, list2);
    EXPECT_EQ(order(list), "acdb");
    EXPECT_EQ(backwards(list), "bdca");
    EXPECT_EQ(list->numEnts, 4);
    EXPECT_EQ(list2->numEnts, 0);
    listDestroy(list2, nullptr);
}

TEST_F(ListFixture, SearchMatchesOnlyAnExactOne) {
    listInsertEntryAtBack(list, &a);
    listInsertEntryAtBack(list, &b);
    auto sameText = [](void* e, void* s, int) {
        return std::string(static_cast<Rec*>(e)->text) == static_cast<const char*>(s) ? 1 : 0;
    };
    auto twoForMatch = [](void* e, void* s, int) {
        return std::string(static_cast<Rec*>(e)->text) == static_cast<const char*>(s) ? 2 : 0;
    };
    EXPECT_EQ(listSearchEntry(list, const_cast<char*>("b"), sameText, 0), &b);
    EXPECT_EQ(listSearchEntry(list, const_cast<char*>("z"), sameText, 0), nullptr);
    EXPECT_EQ(listSearchEntry(list, const_cast<char*>("b"), twoForMatch, 0), nullptr);
}

TEST_F(ListFixture, ProcessStopsAtNonzeroAndMayRemoveItsEntry) {
    listInsertEntryAtBack(list, &a);
    listInsertEntryAtBack(list, &b);
    listInsertEntryAtBack(list, &c);
    static listHead* subject;
    static std::string seen;
    subject = list;
    seen.clear();
    listProcessAllEntries(list, [](void* e) {
        auto* r = static_cast<Rec*>(e);
        seen += r->text;
        listRemoveEntry(subject, r);
        return r->text[0] == 'b' ? 1 : 0;
    });
    EXPECT_EQ(seen, "ab");
    EXPECT_EQ(order(list), "c");

    ListLogCapture log;
    listProcessAllEntries(list, nullptr);
    EXPECT_NE(log.text().find("listProcessAllEntries: proc is NULL for list main"),
              std::string::npos);
}

TEST_F(ListFixture, TraceClassReportsProcessingAndDumps) {
    setLogClassMask(logClass | LC_TRACE);
    listInsertEntryAtBack(list, &a);
    listInsertEntryAtBack(list, &b);
    listHead* empty = listCreate(nullptr);
    ListLogCapture log;
    listProcessAllEntries(list, [](void*) { return 0; });
    listProcessAllEntries(empty, [](void*) { return 0; });
    listDump(list);
    std::string out = log.text();
    setLogClassMask(logClass & ~LC_TRACE);
    EXPECT_NE(out.find("listProcessAllEntries: processed 2 entries for list main"),
              std::string::npos);
    EXPECT_NE(out.find("listProcessAllEntries: list <NULL> has nothing."), std::string::npos);
    EXPECT_NE(out.find("listDump: Attaching iterator to the list <main> numEnts=2"),
              std::string::npos);
    EXPECT_EQ(count(out, "is in list=<main>"), 2u) << out;
    listDestroy(empty, nullptr);
}

TEST_F(ListFixture, WalkFlagsOrderDisplayVectorAndCat) {
    listInsertEntryAtBack(list, &a);
    listInsertEntryAtBack(list, &b);
    listInsertEntryAtBack(list, &c);
    struct Case {
        int flags;
        const char* expected;
    };
    for (const Case& k : {Case{0, "abc"}, Case{1, "abc"}, Case{2, "cba"}, Case{3, "c"}}) {
        SCOPED_TRACE(k.flags);
        std::string shown;
        listDisplay(
            list, k.flags,
            [](void* e, void* arg) {
                *static_cast<std::string*>(arg) += static_cast<Rec*>(e)->text;
            },
            &shown);
        EXPECT_EQ(shown, k.expected);

        void* vec[3] = {};
        list2Vector(list, k.flags, vec, nullptr);
        std::string fromVec;
        for (void* v : vec)
            if (v)
                fromVec += static_cast<Rec*>(v)->text;
        EXPECT_EQ(fromVec, k.expected);
    }

    // Starting at the last entry of an empty list visits nothing.
    listHead* empty = listCreate("empty");
    int visits = 0;
    {
        ListLogCapture log;
        listDisplay(
            empty, 2, [](void*, void* n) { ++*static_cast<int*>(n); }, &visits);
        EXPECT_NE(log.text().find("listIteratorSetCurEntry: expected a non-null entry"),
                  std::string::npos);
    }
    EXPECT_EQ(visits, 0);
    listDestroy(empty, nullptr);
}

TEST_F(ListFixture, CatStopsWhenTheBufferIsFull) {
    Rec r1{{nullptr, nullptr}, "abcd"}, r2{{nullptr, nullptr}, "efgh"},
        r3{{nullptr, nullptr}, "ij"}, r4{{nullptr, nullptr}, nullptr};
    listInsertEntryAtBack(list, &r1);
    listInsertEntryAtBack(list, &r4);  // a null text is skipped
    listInsertEntryAtBack(list, &r2);
    listInsertEntryAtBack(list, &r3);
    char buf[10];
    ListLogCapture log;
    listCat(
        list, 1, buf, sizeof buf,
        [](void* e, void*) -> const char* { return static_cast<Rec*>(e)->text; }, nullptr);
    std::string out = log.text();
    EXPECT_STREQ(buf, "abcdefgh");
    EXPECT_NE(out.find("listCat: catFunc returned NULL string"), std::string::npos);
    EXPECT_NE(out.find("listCat: the provided buffer is not big enough"), std::string::npos);
    listRemoveAllEntries(list);
}

TEST_F(ListFixture, DuplicatesCopyEntriesInOrder) {
    listInsertEntryAtBack(list, &a);
    listInsertEntryAtBack(list, &b);
    listHead* copy = listDup(list, sizeof(Rec));
    ASSERT_NE(copy, nullptr);
    EXPECT_STREQ(copy->name, "main");
    EXPECT_EQ(order(copy), "ab");
    EXPECT_NE(listGetFrontEntry(copy), &a);
    listDestroy(copy, nullptr);

    static int made;
    made = 0;
    auto dupOne = [](void* e) -> void* {
        if (++made > 1)
            return nullptr;  // the second copy fails
        auto* r = static_cast<Rec*>(calloc(1, sizeof(Rec)));
        r->text = static_cast<Rec*>(e)->text;
        return r;
    };
    ListLogCapture log;
    EXPECT_EQ(listDup_Custom(list, dupOne, nullptr), nullptr);  // the first copy is freed
    EXPECT_NE(log.text().find("No enough memory."), std::string::npos);
}

TEST_F(ListFixture, SortOrdersByTheComparator) {
    listInsertEntryAtBack(list, &c);
    listInsertEntryAtBack(list, &a);
    listInsertEntryAtBack(list, &b);
    auto byText = [](const void* x, const void* y) {
        const Rec* l = *static_cast<Rec* const*>(x);
        const Rec* r = *static_cast<Rec* const*>(y);
        return std::string(l->text).compare(r->text);
    };
    EXPECT_EQ(listSort(list, byText), 0);
    EXPECT_EQ(order(list), "abc");
    EXPECT_EQ(list->numEnts, 3);
    EXPECT_EQ(listSort(list, nullptr), -1);
}

// Observers -----------------------------------------------------------------

struct Heard {
    std::vector<std::pair<int, void*>> events;
};

void onEnter(listHead*, void* ctx, listEvent* ev) {
    static_cast<Heard*>(ctx)->events.emplace_back(ev->type, ev->entry);
}
void onLeave(listHead*, void* ctx, listEvent* ev) {
    static_cast<Heard*>(ctx)->events.emplace_back(ev->type, ev->entry);
}

TEST_F(ListFixture, ObserversNeedPermissionAndHearEveryChange) {
    Heard heard;
    listObserver* obs = listObserverCreate("watch", &heard, nullptr, LIST_EVENT_ENTER, onEnter,
                                           LIST_EVENT_LEAVE, onLeave, LIST_EVENT_END_OF_IDS);
    ASSERT_NE(obs, nullptr);
    {
        ListLogCapture log;
        EXPECT_EQ(listObserverAttach(obs, list), -1);
        EXPECT_EQ(listErrorCode, LIST_ERR_PERMIT);
        EXPECT_NE(log.text().find("list does not accept observers: \"main\""), std::string::npos);
    }
    ASSERT_EQ(listAllowObservers(list), 0);
    EXPECT_EQ(listAllowObservers(list), 0);  // twice is fine
    ASSERT_EQ(listObserverAttach(obs, list), 0);
    EXPECT_EQ(obs->list, list);

    listInsertEntryAtBack(list, &a);
    listRemoveEntry(list, &a);
    listHead* list2 = listCreate("two");
    listInsertEntryAtBack(list2, &b);
    listInsertEntryAtBack(list2, &c);
    listInsertListAtBack(list, list2);
    using Ev = std::pair<int, void*>;
    EXPECT_EQ(heard.events, (std::vector<Ev>{{0, &a}, {1, &a}, {0, nullptr}}));

    // Detaching sends nothing and leaves the subject's count alone.
    heard.events.clear();
    listObserverDetach(obs, list);
    EXPECT_EQ(obs->list, nullptr);
    EXPECT_EQ(list->numEnts, 2);
    listInsertEntryAtBack(list, &d);
    EXPECT_TRUE(heard.events.empty());

    listObserverDestroy(obs);
    listDestroy(list2, nullptr);
}

TEST_F(ListFixture, SelectFunctionFiltersAndSpliceAfterTellsBothLists) {
    Heard one, two;
    auto onlyLeave = [](void*, listEvent* ev) { return ev->type == LIST_EVENT_LEAVE ? 1 : 0; };
    listObserver* o1 = listObserverCreate("leaves", &one, onlyLeave, LIST_EVENT_ENTER, onEnter,
                                          LIST_EVENT_LEAVE, onLeave, LIST_EVENT_END_OF_IDS);
    listObserver* o2 = listObserverCreate("all", &two, nullptr, LIST_EVENT_ENTER, onEnter,
                                          LIST_EVENT_LEAVE, onLeave, LIST_EVENT_END_OF_IDS);
    listHead* list2 = listCreate("two");
    listAllowObservers(list);
    listAllowObservers(list2);
    listObserverAttach(o1, list);
    listObserverAttach(o2, list2);

    listInsertEntryAtBack(list, &a);
    listInsertEntryAtBack(list2, &b);
    listInsertListAfter(list, &a, list2);
    using Ev = std::pair<int, void*>;
    EXPECT_TRUE(one.events.empty());  // enter events filtered out
    EXPECT_EQ(two.events, (std::vector<Ev>{{0, &b}, {1, nullptr}}));
    EXPECT_EQ(order(list), "ab");

    // A bad event type stops the pass.
    listEvent bad{7, nullptr};
    ListLogCapture log;
    EXPECT_EQ(listNotifyObservers(list2, &bad), -1);
    EXPECT_NE(log.text().find("invalide event type (7)"), std::string::npos);

    listRemoveAllEntries(list);
    listDestroy(list2, nullptr);  // frees o2 with its observer list
    listObserverDetach(o1, list);
    listObserverDestroy(o1);
}

TEST(ListObserver, UnknownEventIdIsRefused) {
    Heard heard;
    ListLogCapture log;
    listErrorCode = 0;
    EXPECT_EQ(listObserverCreate("bad", &heard, nullptr, 5, onEnter, LIST_EVENT_END_OF_IDS),
              nullptr);
    EXPECT_EQ(listErrorCode, LIST_ERR_BADARG);
    EXPECT_NE(log.text().find("listObserverCreate: invalid event ID (5) from the invoker"),
              std::string::npos);
}

// Iterators -------------------------------------------------------------------

TEST_F(ListFixture, IteratorWalksBothWaysAndChecksItsEntry) {
    listInsertEntryAtBack(list, &a);
    listInsertEntryAtBack(list, &b);
    listInsertEntryAtBack(list, &c);
    listIterator* it = listIteratorCreate("walk");
    ASSERT_EQ(listIteratorAttach(it, list), 0);
    EXPECT_EQ(listIteratorGetSubjectList(it), list);
    std::string seen;
    void* e = listIteratorGetCurEntry(it);
    while (e != nullptr) {
        seen += static_cast<Rec*>(e)->text;
        listIteratorNext(it, &e);
    }
    EXPECT_EQ(seen, "abc");
    EXPECT_EQ(listIteratorIsEndOfList(it), 1);

    ASSERT_EQ(listIteratorSetCurEntry(it, &c, 1), 0);
    listIteratorPrev(it, &e);
    EXPECT_EQ(e, &b);

    // The usual removal: move first, then remove the entry just used.
    listIteratorNext(it, &e);
    EXPECT_EQ(e, &c);
    listIteratorPrev(it, &e);
    listIteratorNext(it, &e);
    listRemoveEntry(list, &b);
    EXPECT_EQ(order(list), "ac");

    // An entry of another list fails the check and leaves the iterator be.
    Rec other{{nullptr, nullptr}, "o"};
    listHead* list2 = listCreate("two");
    listInsertEntryAtBack(list2, &other);
    {
        ListLogCapture log;
        EXPECT_EQ(listIteratorSetCurEntry(it, &other, 1), -1);
        EXPECT_NE(log.text().find("failed to find the entry in list: main"), std::string::npos);
    }
    EXPECT_EQ(listIteratorGetCurEntry(it), &c);

    listIteratorDetach(it);
    EXPECT_EQ(listIteratorGetSubjectList(it), nullptr);
    EXPECT_EQ(listIteratorIsEndOfList(it), 1);
    EXPECT_EQ(listIteratorIsEndOfList(nullptr), 1);
    listIteratorDestroy(it);
    listRemoveAllEntries(list2);
    listDestroy(list2, nullptr);
}

TEST(ListErrors, TextsOfEveryCode) {
    EXPECT_STREQ(listErrorText(0), "No Error");
    EXPECT_STREQ(listErrorText(3), "Permission denied for attaching observers");
    EXPECT_STREQ(listErrorText(4), "Last Error (no error)");
    EXPECT_STREQ(listErrorText(9), "Unknown error number 9");
    listErrorCode = LIST_ERR_NOMEM;
    testing::internal::CaptureStderr();
    listErrorPrint("pre");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "pre: Memory allocation failed\n");
}

}  // namespace
