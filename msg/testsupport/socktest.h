// Fixtures of the socket tests: connected loopback TCP pairs, a private
// network namespace for reserved ports, parameter rows that undo
// themselves, and the log file of the test process.
#pragma once

#include <netinet/in.h>
#include <sys/types.h>

#include <string>

#include "msg/testsupport/paramrow.h"
#include "tests/support/testutil.h"

namespace socktest {

// A TCP socket listening with the backlog on 127.0.0.1, at a port the
// system chose (*at: the address bound), or -1.
int loopbackListener(int backlog, struct sockaddr_in* at);

// A connected TCP pair on 127.0.0.1; both closed when the object goes.
struct TcpPair {
    TcpPair();
    ~TcpPair();
    TcpPair(const TcpPair&) = delete;
    TcpPair& operator=(const TcpPair&) = delete;
    int a = -1;
    int b = -1;
};

// Moves the calling process into a new network namespace with the loopback
// interface up (tests/support/testutil.h).
using testutil::enterNewNetns;

// Sets a row of nqParams (null unsets it) and puts the old value back.
using paramtest::ParamRow;

// Opens the library's log at LOG_DEBUG into a fresh directory and returns
// what has been logged so far on each call of text().
class LogCapture {
  public:
    LogCapture();
    std::string text() const;
    // Lets a child that drops to the user uid still write the log: the
    // directory and the log become that user's (a log in a directory
    // others may write to is used only by its owner).
    void giveTo(uid_t uid, gid_t gid) const;

  private:
    testutil::TempDir dir_;
};

}  // namespace socktest
