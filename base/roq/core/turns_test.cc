// Turns of the senders: who is served next, what each is charged, and
// what overflows.
#include "base/roq/core/turns.h"

#include <gtest/gtest.h>

#include <map>
#include <string>

namespace {

// Serves everything: the senders in the order they were served, each
// charged its cost.  After `early` items, the late pushes come.
std::string serve(fairTurns<int>& t, const std::map<char, int64_t>& cost, int early,
                  const std::string& late) {
    std::string order;
    int item = 0;
    std::string key;
    for (int n = 0; t.pop(&item, &key); n++) {
        order += key;
        t.charge(cost.at(key[0]));
        if (n + 1 == early)
            for (char c : late)
                t.push(std::string(1, c), 0, 1);
    }
    return order;
}

TEST(FairTurns, SendersAreServedInTurnChargedWhatTheyCost) {
    struct Case {
        const char* what;
        const char* pushes;  // in arrival order, one item each
        std::map<char, int64_t> cost;
        int early;
        const char* late;
        const char* order;
    };
    const Case cases[] = {
        {"equal costs alternate", "AAABBB", {{'A', 10}, {'B', 10}}, 0, "", "ABABAB"},
        {"a costly sender waits while the cheap one is served",
         "AAABBBBB",
         {{'A', 1000}, {'B', 10}},
         0,
         "",
         "ABBBBBAA"},
        {"a sender that comes late starts at the present turn, without credit",
         "AAAAAAAA",
         {{'A', 100}, {'B', 100}},
         5,
         "BBB",
         "AAAAABABABA"},
        {"free requests still take their turn", "AAAB", {{'A', 0}, {'B', 0}}, 0, "", "ABAA"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        fairTurns<int> t(64, 16, 1 << 20);
        for (const char* p = k.pushes; *p; p++)
            ASSERT_TRUE(t.push(std::string(1, *p), 0, 1));
        EXPECT_EQ(serve(t, k.cost, k.early, k.late), k.order);
        EXPECT_EQ(t.queued(), 0u);
        EXPECT_EQ(t.queuedBytes(), 0u);
    }
}

TEST(FairTurns, WhatOverflowsIsDroppedAndCounted) {
    struct Case {
        const char* what;
        size_t perSender, senders, bytes;
        const char* pushes;
        size_t itemBytes;
        const char* kept;  // the senders of the items queued, in turn
        uint64_t dropped;
    };
    const Case cases[] = {
        {"a sender's queue", 2, 16, 1 << 20, "AAAAB", 1, "ABA", 2},
        {"the table of senders", 64, 2, 1 << 20, "ABCA", 1, "ABA", 1},
        {"the bytes of all queues", 64, 16, 250, "ABCD", 100, "AB", 2},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        fairTurns<int> t(k.perSender, k.senders, k.bytes);
        for (const char* p = k.pushes; *p; p++)
            t.push(std::string(1, *p), 0, k.itemBytes);
        EXPECT_EQ(t.dropped(), k.dropped);
        std::string order;
        int item = 0;
        std::string key;
        while (t.pop(&item, &key)) {
            order += key;
            t.charge(1);
        }
        EXPECT_EQ(order, k.kept);
    }
    // A sender whose queue overflowed is counted as such; once the loop
    // has nothing waiting, the full table takes new senders again.
    fairTurns<int> t(1, 1, 1 << 20);
    EXPECT_TRUE(t.push("A", 1, 1));
    EXPECT_FALSE(t.push("A", 2, 1));
    EXPECT_FALSE(t.push("B", 3, 1));
    EXPECT_EQ(t.droppedOf("A"), 1u);
    int item = 0;
    ASSERT_TRUE(t.pop(&item));
    EXPECT_EQ(item, 1);
    t.charge(5000);
    EXPECT_TRUE(t.push("B", 4, 1));
    EXPECT_EQ(t.senders(), 1u);
}

// A sender found to flood loses what it has waiting and its place in
// line, counted as its drops; the others are served as before, and the
// sender comes again, at the present turn, with what it sends next.
TEST(FairTurns, ADiscardedSenderLeavesTheLineAndItsBacklog) {
    fairTurns<int> t(64, 16, 1 << 20);
    for (const char* p = "AAABBBCC"; *p; p++)
        ASSERT_TRUE(t.push(std::string(1, *p), *p, 10));
    int item = 0;
    std::string key;
    ASSERT_TRUE(t.pop(&item, &key));
    EXPECT_EQ(key, "A");
    t.charge(10);
    std::string gone;
    EXPECT_EQ(t.discard("B", [&](int& v) { gone += static_cast<char>(v); }), 3u);
    EXPECT_EQ(gone, "BBB");
    EXPECT_EQ(t.discard("B", [&](int&) { gone += '?'; }), 0u) << "nothing left to drop";
    EXPECT_EQ(t.discard("Z", [&](int&) { gone += '?'; }), 0u) << "a sender not known";
    EXPECT_EQ(gone, "BBB");
    EXPECT_EQ(t.droppedOf("B"), 3u);
    EXPECT_EQ(t.queued(), 4u);
    EXPECT_EQ(t.queuedBytes(), 40u);
    EXPECT_EQ(t.waitingSenders(), 2u);
    // The one popped last may go too: it is charged as any other.
    ASSERT_TRUE(t.pop(&item, &key));
    EXPECT_EQ(key, "C");
    EXPECT_EQ(t.discard("C", [](int&) {}), 1u);
    t.charge(10);
    ASSERT_TRUE(t.push("B", 'B', 10));
    EXPECT_EQ(serve(t, {{'A', 10}, {'B', 10}}, 0, ""), "BAA");
    EXPECT_EQ(t.queued(), 0u);
    EXPECT_EQ(t.queuedBytes(), 0u);
}

// A sender whose queue is full is refused before its item is made, each
// refusal counted with its own and the sender's drops; a sender with room,
// or not known, is not refused.
TEST(FairTurns, AFullQueueRefusesBeforeTheItemIsMade) {
    fairTurns<int> t(2, 16, 1 << 20);
    uint64_t dropped = 0;
    EXPECT_FALSE(t.refuse("A", &dropped)) << "not known";
    EXPECT_TRUE(t.push("A", 1, 1));
    EXPECT_FALSE(t.refuse("A", &dropped)) << "room for one more";
    EXPECT_TRUE(t.push("A", 2, 1));
    for (uint64_t n = 1; n <= 3; n++) {
        ASSERT_TRUE(t.refuse("A", &dropped));
        EXPECT_EQ(dropped, n);
    }
    EXPECT_FALSE(t.push("A", 3, 1));
    EXPECT_EQ(t.droppedOf("A"), 4u);
    EXPECT_EQ(t.dropped(), 4u);
    EXPECT_TRUE(t.push("B", 4, 1));
    EXPECT_FALSE(t.refuse("B", &dropped));
    EXPECT_EQ(t.queued(), 3u);
}

// A reader asks for room before each batch: the table and the byte bound
// take a whole batch of new senders, or the batch waits; idle senders are
// forgotten to make room, those with work or debt waiting are not.
TEST(FairTurns, RoomForABatchOfNewSenders) {
    fairTurns<int> t(4, 4, 100);
    EXPECT_TRUE(t.roomFor(4, 100));
    EXPECT_FALSE(t.roomFor(5, 10));
    EXPECT_FALSE(t.roomFor(1, 101));
    // A flood fills only its own queue, and takes one place in the table.
    for (int i = 0; i < 10; i++)
        t.push("F", 0, 1);
    EXPECT_EQ(t.dropped(), 6u);
    EXPECT_TRUE(t.roomFor(3, 96));
    EXPECT_FALSE(t.roomFor(4, 4));
    ASSERT_TRUE(t.push("A", 0, 1));
    ASSERT_TRUE(t.push("B", 0, 1));
    EXPECT_FALSE(t.roomFor(2, 2));
    // A and B are served and idle; once the loop's turn has passed what
    // they were charged, they owe nothing and are forgotten to make room.
    int item = 0;
    std::string key, order;
    for (int i = 0; i < 4; i++) {
        ASSERT_TRUE(t.pop(&item, &key));
        order += key;
        t.charge(1);
    }
    EXPECT_EQ(order, "FABF");
    EXPECT_EQ(t.senders(), 3u);
    EXPECT_TRUE(t.roomFor(3, 3));
    EXPECT_EQ(t.senders(), 1u);
    EXPECT_EQ(t.dropped(), 6u);
}

// A master behind a round of many hosts, one datagram each: the table is
// full of senders served once that still owe.  Asking for room does not
// walk the table while none of them can go; once the loop's turn passes
// what they were charged, one walk frees them all.
TEST(FairTurns, AFullTableOfOwingSendersIsNotWalkedForNothing) {
    const int n = 100;
    fairTurns<int> t(4, n, 1 << 20);
    ASSERT_TRUE(t.push("x", 0, 1));
    ASSERT_TRUE(t.push("x", 1, 1));
    for (int i = 1; i < n; i++)
        ASSERT_TRUE(t.push("s" + std::to_string(i), int{i}, 1));
    int item = 0;
    std::string key;
    ASSERT_TRUE(t.pop(&item, &key));
    EXPECT_EQ(key, "x");
    t.charge(10);
    for (int i = 1; i < n; i++) {
        ASSERT_TRUE(t.pop(&item, &key));
        ASSERT_EQ(key, "s" + std::to_string(i));
        t.charge(10);
        EXPECT_FALSE(t.roomFor(1, 1)) << "every sender served so far still owes";
    }
    EXPECT_EQ(t.walks(), 0u);
    EXPECT_EQ(t.senders(), static_cast<size_t>(n));
    // x's second item: the turn reaches what the others were charged.
    ASSERT_TRUE(t.pop(&item, &key));
    EXPECT_EQ(key, "x");
    EXPECT_TRUE(t.roomFor(static_cast<size_t>(n - 1), 1));
    EXPECT_EQ(t.walks(), 1u);
    EXPECT_EQ(t.senders(), 1u) << "only x, popped and not charged yet, is kept";
    t.charge(10);
    EXPECT_EQ(t.queued(), 0u);
    EXPECT_TRUE(t.push("s1", 7, 1));
}

// A costly sender's debt outlives a short pause while others wait: it does
// not win its turn back by going quiet for a moment.
TEST(FairTurns, ADebtIsKeptWhileOthersWait) {
    fairTurns<int> t(64, 16, 1 << 20);
    int item = 0;
    std::string key;
    t.push("A", 0, 1);
    t.push("B", 0, 1);
    t.push("B", 0, 1);
    ASSERT_TRUE(t.pop(&item, &key));
    EXPECT_EQ(key, "A");
    t.charge(1000);  // A is idle now, owing
    ASSERT_TRUE(t.pop(&item, &key));
    EXPECT_EQ(key, "B");
    t.charge(10);
    t.push("A", 0, 1);  // back at once: still behind B
    for (int i = 0; i < 3; i++)
        t.push("B", 0, 1);
    std::string order;
    while (t.pop(&item, &key)) {
        order += key;
        t.charge(key == "A" ? 1000 : 10);
    }
    EXPECT_EQ(order, "BBBBA");
}

// A costly request's debt outlives a moment with nothing waiting: a
// sender of costly requests one at a time, each served while nothing else
// waited, comes back behind a sender that comes with it.  A small debt is
// forgotten once nothing waits, and so is every debt in turns that keep
// none (as the connections' turns).
TEST(FairTurns, ACostlyDebtOutlivesAMomentWithNothingWaiting) {
    const struct {
        const char* what;
        int64_t cost;
        bool keep;  // the turns keep costly debts
        const char* order;
    } cases[] = {
        {"a costly request", 5000, true, "BBA"},
        {"a debt of kKeptDebtUs", fairTurns<int>::kKeptDebtUs, true, "BBA"},
        {"a small debt", 500, true, "ABB"},
        {"turns that keep no debt past it", 5000, false, "ABB"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        fairTurns<int> t(64, 16, 1 << 20, k.keep);
        int item = 0;
        std::string key;
        t.push("A", 0, 1);
        ASSERT_TRUE(t.pop(&item, &key));
        t.charge(k.cost);
        EXPECT_EQ(t.queued(), 0u);
        t.push("A", 0, 1);
        t.push("B", 0, 1);
        t.push("B", 0, 1);
        std::string order;
        while (t.pop(&item, &key)) {
            order += key;
            t.charge(10);
        }
        EXPECT_EQ(order, k.order);
    }
}

// The reader's rest pays what the senders owe: the time since the turns
// last served, counted from the last payment on, and the reader's clock is
// asked only while anything is owed and nothing waits.
TEST(FairTurns, TheRestSinceTheTurnsLastServedPaysWhatIsOwed) {
    const struct {
        const char* what;
        int64_t owed;
        bool queued;         // an item waits in the turns
        int64_t now1, now2;  // the clock at two payments; served at 1000
        int reads;           // the clock's
        bool owingAfter1, owingAfter2;
    } cases[] = {
        {"nothing owed", 0, false, 9000, 9000, 0, false, false},
        {"a small debt is no debt", 500, false, 9000, 9000, 0, false, false},
        {"paid at once", 6000, false, 7000, 7000, 1, false, false},
        {"paid in two rests, the second from the first's end", 6000, false, 4000, 7000, 2, true,
         false},
        {"a second rest too short", 6000, false, 4000, 5500, 2, true, true},
        {"a clock behind the last serve pays nothing", 6000, false, 500, 500, 2, true, true},
        {"nothing paid while anything waits", 6000, true, 9000, 9000, 0, true, true},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        fairTurns<int> t(64, 16, 1 << 20, true);
        t.served(1000);
        if (k.owed > 0)
            t.owe("A", static_cast<uint64_t>(k.owed));
        if (k.queued)
            t.push("B", 0, 1);
        EXPECT_EQ(t.settled(), !k.queued && !t.owing());
        int reads = 0;
        int64_t now = k.now1;
        const auto clock = [&] {
            reads++;
            return now;
        };
        t.payByRest(clock);
        EXPECT_EQ(t.owing(), k.owingAfter1);
        now = k.now2;
        t.payByRest(clock);
        EXPECT_EQ(t.owing(), k.owingAfter2);
        EXPECT_EQ(reads, k.reads);
    }
}

// What a sender owes for costly requests served outside the turns adds up,
// known or not; the loop's time with nothing waiting pays it, and a
// sender that has paid comes back as fresh as any other.  While any
// costly debt is owed the reader hears of it (owing).
TEST(FairTurns, TheLoopsRestPaysCostlyDebts) {
    const struct {
        const char* what;
        int64_t owed1, owed2;  // two requests served outside the turns
        uint64_t rest;
        bool owing;  // after the rest
        const char* order;
    } cases[] = {
        {"unpaid", 3000, 3000, 0, true, "BBA"},
        {"the second adds to the first: partly paid", 3000, 3000, 4000, true, "BBA"},
        {"paid but for a small debt", 3000, 3000, 5500, false, "ABB"},
        {"paid", 3000, 3000, 6000, false, "ABB"},
        {"a small one alone is not kept", 500, 0, 0, false, "ABB"},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.what);
        fairTurns<int> t(64, 16, 1 << 20, true);
        EXPECT_FALSE(t.owing());
        t.owe("A", static_cast<uint64_t>(k.owed1));
        if (k.owed2 > 0)
            t.owe("A", static_cast<uint64_t>(k.owed2));
        t.rest(k.rest);
        EXPECT_EQ(t.owing(), k.owing);
        t.push("A", 0, 1);
        t.push("B", 0, 1);
        t.push("B", 0, 1);
        int item = 0;
        std::string key, order;
        while (t.pop(&item, &key)) {
            order += key;
            t.charge(10);
        }
        EXPECT_EQ(order, k.order);
    }
}

// Thousands of senders at once, more than a block of records and items
// holds, each with its own number of items: every item comes out once, to
// its own sender, in the order it was queued, and the senders take turns.
// Forgotten senders' records and drained items are taken again by the
// next burst, whose keys and items are its own; what the bursts made goes
// back once nothing waits, and only then.
TEST(FairTurns, ABurstOfThousandsOfSendersReusesItsRecords) {
    fairTurns<int> t(8, 4096, 1 << 30);
    for (int burst = 0; burst < 3; burst++) {
        SCOPED_TRACE(burst);
        const int senders = burst == 1 ? 1500 : 3000;  // the second leaves records spare
        std::map<std::string, int> count, next;
        int pushed = 0;
        for (int round = 0; round < 8; round++)
            for (int i = 0; i < senders; i++) {
                const std::string key = "s" + std::to_string(i * 7 + burst);
                if (i % 8 < round)
                    continue;  // sender i queues 8 - i % 8 items
                ASSERT_TRUE(t.push(key, i * 16 + round, 4)) << key;
                count[key]++;
                pushed++;
            }
        EXPECT_EQ(t.senders(), static_cast<size_t>(senders));
        EXPECT_EQ(t.queuedBytes(), static_cast<size_t>(pushed) * 4);
        int item = 0, served = 0;
        std::string key, prev;
        while (t.pop(&item, &key)) {
            ASSERT_EQ("s" + std::to_string((item / 16) * 7 + burst), key) << item;
            ASSERT_EQ(item % 16, next[key]++) << key;
            if (key == prev) {  // twice in a row only when no one else waits
                for (const auto& [k, c] : count)
                    ASSERT_TRUE(k == key || next[k] == c) << key << " before " << k;
            }
            prev = key;
            t.charge(3);
            served++;
        }
        EXPECT_EQ(served, pushed);
        EXPECT_EQ(next, count);
        EXPECT_EQ(t.senders(), 0u) << "every sender forgotten once nothing waits";
        EXPECT_EQ(t.droppedOf("s" + std::to_string(burst)), 0u);
        const size_t held = t.heldBytes();
        EXPECT_TRUE(t.trim());
        EXPECT_LT(t.heldBytes(), held / 2);
        EXPECT_FALSE(t.trim()) << "nothing more to hand back";
    }
    // Something waiting: nothing is handed back.
    for (int i = 0; i < 2000; i++)
        ASSERT_TRUE(t.push("w" + std::to_string(i), int{i}, 1));
    int item = 0;
    ASSERT_TRUE(t.pop(&item));
    t.charge(1);
    const size_t held = t.heldBytes();
    EXPECT_FALSE(t.trim());
    EXPECT_EQ(t.heldBytes(), held);
    EXPECT_EQ(t.queued(), 1999u);
}

}  // namespace
