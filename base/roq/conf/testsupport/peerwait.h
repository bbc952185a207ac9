// Tests only: a sender's host once the name service has answered every
// question its look-up asks off the loop, and resolvers that hold
// their answers until the test lets it.
#pragma once

#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "base/roq/conf/clusterrec.h"
#include "base/roq/conf/testhooks.h"
#include "base/roq/conf/testsupport/hostfixture.h"
#include "tests/support/testutil.h"

namespace testutil {

// findHostNodeByPeerAddr again after each question it asked has been
// answered: what the loop finds once the replies have come.
inline hostNode* answeredPeerHost(const struct sockaddr* peer, const char* caller = "test") {
    for (int round = 0; round < 8; round++) {
        const long asked = peerLookupCounts_().asked;
        hostNode* h = findHostNodeByPeerAddr(peer, caller);
        if (peerLookupCounts_().asked == asked)
            return h;
        if (!peerLookupsIdle_(static_cast<int>(scaledMs(20000)))) {
            ADD_FAILURE() << "the name service's reply did not come";
            return h;
        }
    }
    ADD_FAILURE() << "the look-up kept asking";
    return nullptr;
}

// Resolvers that answer from the fixture's maps only once the test lets
// them, counting the questions they were asked.
struct HeldResolver {
    static std::mutex& mu() {
        static std::mutex m;
        return m;
    }
    static std::condition_variable& cv() {
        static std::condition_variable c;
        return c;
    }
    static bool& open() {
        static bool o = true;
        return o;
    }
    static int& asked() {
        static int n = 0;
        return n;
    }
    // The names the forward resolver was asked, in order, since hold().
    static std::vector<std::string>& names() {
        static std::vector<std::string> n;
        return n;
    }
    static void wait(const char* name = nullptr) {
        std::unique_lock<std::mutex> lock(mu());
        asked()++;
        if (name != nullptr)
            names().push_back(name);
        cv().notify_all();  // for awaitAsked
        cv().wait(lock, [] { return open(); });
    }
    static int reverse(const sockaddr* addr, char* buf, size_t size) {
        wait();
        return mapReverse(addr, buf, size);
    }
    static int forward(const char* name, int family, nsAnswer* out) {
        wait(name);
        return mapResolver(name, family, out);
    }
    static void hold() {
        std::lock_guard<std::mutex> lock(mu());
        open() = false;
        asked() = 0;
        names().clear();
    }
    // How often the forward resolver was asked name since hold().
    static int countOf(const std::string& name) {
        std::lock_guard<std::mutex> lock(mu());
        return countLocked(name);
    }
    // Waits until name has been asked n times since hold(), or ms passed:
    // the off-loop worker asks on its own thread, whenever the machine
    // lets it, so a step that handed it a question may end first.
    static bool awaitAsked(const std::string& name, int n, long ms) {
        std::unique_lock<std::mutex> lock(mu());
        return cv().wait_for(lock, std::chrono::milliseconds(ms),
                             [&] { return countLocked(name) >= n; });
    }
    static void release() {
        {
            std::lock_guard<std::mutex> lock(mu());
            open() = true;
        }
        cv().notify_all();
    }
    static int count() {
        std::lock_guard<std::mutex> lock(mu());
        return asked();
    }

  private:
    static int countLocked(const std::string& name) {
        int n = 0;
        for (const std::string& asked : names())
            n += asked == name ? 1 : 0;
        return n;
    }
};

// While it lives: the senders' questions asked off the loop for real (not
// answered on the spot), of a forward resolver that holds its answers
// until released; then the fixture's map resolver again.
class HeldForwardResolver {
  public:
    HeldForwardResolver() {
        setPeerLookupsInline_(false);
        ns_setResolver_(HeldResolver::forward);
        HeldResolver::hold();
    }
    ~HeldForwardResolver() {
        HeldResolver::release();
        ns_setResolver_(mapResolver);
    }
    HeldForwardResolver(const HeldForwardResolver&) = delete;
    HeldForwardResolver& operator=(const HeldForwardResolver&) = delete;
};

}  // namespace testutil
