// A request relayed to another daemon by datagram is answered only by a
// datagram of that peer carrying the call's reference, and the reference
// cannot be guessed from the calls before it: the peer (a real UDP socket
// on loopback) answers with the references next to the true one, and with
// those a counter would have given, before it answers right.
#include "base/roq/load/relay.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "msg/header.h"
#include "msg/reqcode.h"
#include "platform/clock.h"
#include "tests/support/testutil.h"
#include "tests/support/udpclient.h"

namespace {

using testutil::UdpClient;

// A header-only answer with code 1 and the reference ref.
std::vector<char> answer(uint16_t ref) {
    std::vector<char> buf(64);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    ZEBHeader h;
    initZEBHeader_(&h);
    h.opCode = 1;
    h.refCode = ref;
    xdr_ZEBHeader(&x, &h);
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return buf;
}

// A call's time-out is decided from the monotonic clock, which stands
// still here: a call ends only by its answer, however slow the machine.
class DgramRelay : public ::testing::Test {
  protected:
    void SetUp() override { pfClockSet(1000000, 1000000); }
    void TearDown() override {
        resetRelays_();
        pfClockReal();
    }

    // Starts a datagram relay of a ping to the peer; *done counts its
    // callbacks and *answered those with an answer.
    bool start(int* done, int* answered) {
        return relayStartName("relaytest", "", "127.0.0.1", htons(peer_.port()), true, ROQ_PING,
                              nullptr, nullptr, 5000, [done, answered](const relayAnswer& a) {
                                  ++*done;
                                  *answered += a.answered ? 1 : 0;
                              }) == 0;
    }
    // The request the peer got: its reference and where it came from.
    bool request(uint16_t* ref, std::string* from) {
        for (testutil::Deadline d(std::chrono::seconds(5)); !d.passed();) {
            serveRelays();
            if (auto r = peer_.reply()) {
                *ref = r->hdr.refCode;
                *from = r->source;
                return true;
            }
            usleep(1000);
        }
        return false;
    }
    void answerTo(const std::string& from, uint16_t ref) {
        const size_t colon = from.find(':');
        peer_.sendRaw(answer(ref), from.substr(0, colon).c_str(),
                      static_cast<uint16_t>(std::stoi(from.substr(colon + 1))));
    }
    // Lets the loop read what came, for a while or until *done moved.
    void serveFor(int ms, const int* done, int doneBefore) {
        for (testutil::Deadline d{std::chrono::milliseconds(ms)};
             !d.passed() && *done == doneBefore;) {
            serveRelays();
            usleep(1000);
        }
    }

    UdpClient peer_{"127.0.0.1"};
};

TEST_F(DgramRelay, OnlyTheCallsOwnReferenceIsTaken) {
    ASSERT_TRUE(peer_.bound());
    std::vector<uint16_t> refs;
    for (int call = 0; call < 40; call++) {
        SCOPED_TRACE(call);
        int done = 0, answered = 0;
        ASSERT_TRUE(start(&done, &answered));
        uint16_t ref = 0;
        std::string from;
        ASSERT_TRUE(request(&ref, &from));
        EXPECT_NE(ref, 0);
        refs.push_back(ref);
        // What a forger would try: the references a counter gives and
        // those beside the true one.
        std::set<uint16_t> guesses = {0,
                                      1,
                                      2,
                                      static_cast<uint16_t>(call + 1),
                                      static_cast<uint16_t>(ref + 1),
                                      static_cast<uint16_t>(ref - 1)};
        if (refs.size() > 1)
            guesses.insert(static_cast<uint16_t>(refs[refs.size() - 2] + 1));
        guesses.erase(ref);
        for (uint16_t g : guesses)
            answerTo(from, g);
        serveFor(50, &done, 0);
        EXPECT_EQ(done, 0) << "a wrong reference ended the call";
        EXPECT_EQ(relaysOut(), 1);
        answerTo(from, ref);
        serveFor(5000, &done, 0);
        EXPECT_EQ(done, 1);
        EXPECT_EQ(answered, 1);
        EXPECT_EQ(relaysOut(), 0);
    }
    // The references do not follow one another: a counter's would.
    int steps = 0;
    for (size_t i = 1; i < refs.size(); i++)
        steps += static_cast<uint16_t>(refs[i] - refs[i - 1]) <= 1 ? 1 : 0;
    EXPECT_LE(steps, 2) << "references follow one another";
    EXPECT_GE(std::set<uint16_t>(refs.begin(), refs.end()).size(), refs.size() - 2);
}

// Calls out at once never share a reference.
TEST_F(DgramRelay, CallsOutAtOnceHaveReferencesOfTheirOwn) {
    ASSERT_TRUE(peer_.bound());
    int done = 0, answered = 0;
    std::set<uint16_t> seen;
    const int calls = 100;
    for (int i = 0; i < calls; i++)
        ASSERT_TRUE(start(&done, &answered)) << i;
    for (int i = 0; i < calls; i++) {
        uint16_t ref = 0;
        std::string from;
        ASSERT_TRUE(request(&ref, &from)) << i;
        seen.insert(ref);
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(calls));
}

}  // namespace
