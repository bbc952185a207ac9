// The line of a batch served where it lies against the turns themselves:
// the same batch, the same charges, the share running out at the same
// datagram and the same later arrivals give the same order.
#include "base/roq/core/batchturns.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "base/roq/core/turns.h"

// Named: the tests of a directory build together.
namespace batchturnstest {

struct Case {
    const char* what;
    const char* batch;  // senders in arrival order; '.' a datagram that takes no turn
    std::map<char, int64_t> cost;
    int stopAfter;     // the share runs out after this many datagrams (-1: never)
    const char* late;  // what comes once the share ran out, before the turns go on
};

// The order served, as "sender+arrival index" tokens.
std::string token(const Case& k, int i) {
    return std::string(1, k.batch[i]) + std::to_string(i);
}

int64_t costOf(const Case& k, char sender) {
    const auto it = k.cost.find(sender);
    return it == k.cost.end() ? 0 : it->second;
}

// The turns drained, each item charged its sender's cost.
void drain(fairTurns<int>& t, const Case& k, std::string* order) {
    int item = 0;
    std::string key;
    while (t.pop(&item, &key)) {
        *order += item >= 0 ? token(k, item) : key + "late";
        *order += ' ';
        t.charge(costOf(k, key[0]));
    }
}

void pushLate(fairTurns<int>& t, const Case& k) {
    for (const char* p = k.late; *p; p++)
        ASSERT_TRUE(t.push(std::string(1, *p), -1, 1));
}

// What the turns give when the batch is queued in them.
std::string throughTheTurns(const Case& k) {
    fairTurns<int> t(64, 64, 1 << 20);
    const int n = static_cast<int>(strlen(k.batch));
    for (int i = 0; i < n; i++) {
        if (k.batch[i] != '.') {
            EXPECT_TRUE(t.push(std::string(1, k.batch[i]), int{i}, 1));
        }
    }
    std::string order;
    int item = 0;
    std::string key;
    for (int served = 0; served != k.stopAfter && t.pop(&item, &key); served++) {
        order += token(k, item) + ' ';
        t.charge(costOf(k, key[0]));
    }
    pushLate(t, k);
    drain(t, k, &order);
    return order;
}

// What the batch's own line gives, handing over to the turns where the
// share ran out.
std::string inItsOwnLine(const Case& k) {
    const int n = static_cast<int>(strlen(k.batch));
    std::vector<int> senderOf(static_cast<size_t>(n), -1);
    std::map<char, int> number;
    for (int i = 0; i < n; i++)
        if (k.batch[i] != '.')
            senderOf[static_cast<size_t>(i)] =
                number.emplace(k.batch[i], static_cast<int>(number.size())).first->second;
    batchTurns line;
    line.start(senderOf.data(), n);
    std::string order;
    for (int served = 0, i; served != k.stopAfter && (i = line.next()) >= 0; served++) {
        order += token(k, i) + ' ';
        line.charge(costOf(k, k.batch[i]));
    }
    fairTurns<int> t(64, 64, 1 << 20);
    if (line.pending()) {
        t.advance(line.present());
        line.leftover(
            [&](int i, uint64_t owed) {
                EXPECT_TRUE(t.push(std::string(1, k.batch[i]), int{i}, 1, owed));
            },
            [&](int i, uint64_t owed) { t.owe(std::string(1, k.batch[i]), owed); });
    }
    pushLate(t, k);
    drain(t, k, &order);
    return order;
}

TEST(BatchTurns, ServesInTheOrderOfTheTurns) {
    const Case cases[] = {
        {"senders of their own come in order", "ABCDE", {}, -1, ""},
        {"a host's two datagrams, host after host",
         "AABBCC",
         {{'A', 5}, {'B', 5}, {'C', 5}},
         -1,
         ""},
        {"first datagrams first, then by what each had",
         "AAABBBCC",
         {{'A', 10}, {'B', 1}, {'C', 5}},
         -1,
         ""},
        {"free requests still take their turn", "AAAB", {}, -1, ""},
        {"datagrams that take no turn are passed over", "A.AB.B", {{'A', 3}}, -1, ""},
        {"one sender alone", "AAAA", {{'A', 7}}, -1, ""},
        {"the share runs out among the first datagrams",
         "ABACBC",
         {{'A', 4}, {'B', 9}, {'C', 1}},
         2,
         ""},
        {"the share runs out among the second ones",
         "AABBCCDD",
         {{'A', 8}, {'B', 3}, {'C', 6}, {'D', 3}},
         6,
         ""},
        {"a sender served whole keeps its debt when it comes again",
         "ABCC",
         {{'A', 100}, {'B', 1}, {'C', 10}},
         2,
         "AB"},
        {"new senders after the share ran out start at the present turn",
         "AAABBB",
         {{'A', 20}, {'B', 30}, {'N', 5}},
         3,
         "NNA"},
        {"the share runs out before anything is served", "AABC", {{'A', 2}}, 0, "B"},
        {"the share runs out after the last datagram", "ABAB", {{'A', 2}}, 4, "BA"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.what);
        const std::string expected = throughTheTurns(k);
        EXPECT_EQ(inItsOwnLine(k), expected);
        EXPECT_FALSE(expected.empty());
    }
}

// A batch of the most datagrams a line holds, from a few senders of
// unequal costs, against the turns at every point the share may run out.
TEST(BatchTurns, AFullBatchAgreesWithTheTurnsWhereverTheShareRunsOut) {
    std::string batch;
    for (int i = 0; i < batchTurns::kMax; i++)
        batch += static_cast<char>('A' + (i * 7 + i / 5) % 6);
    for (int stop = 0; stop <= batchTurns::kMax; stop++) {
        SCOPED_TRACE(stop);
        const Case k = {"full",
                        batch.c_str(),
                        {{'A', 1}, {'B', 2}, {'C', 3}, {'D', 40}, {'E', 9}, {'F', 0}},
                        stop,
                        "FDA"};
        EXPECT_EQ(inItsOwnLine(k), throughTheTurns(k));
    }
}

}  // namespace batchturnstest
