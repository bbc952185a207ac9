// Windows socket error numbers on Linux.
//
// errno stays native everywhere: a failing socket or system call leaves
// Linux's own errno (ECONNREFUSED, ETIMEDOUT, ...) and "%m" prints strerror.
// Only where the system stores, prints or compares a Windows socket error
// number (the "100000 + code" convention, the 100xx error texts, the
// interrupted-wait number) does code translate, and it does so through this
// one table and nowhere else.
#pragma once

// Windows socket error numbers that code compares by name.
enum {
    WSAEINTR = 10004,
    WSAEWOULDBLOCK = 10035,
    WSAEINPROGRESS = 10036,
    WSAENOTSOCK = 10038,
    WSAEADDRINUSE = 10048,
    WSAECONNRESET = 10054,
    WSAETIMEDOUT = 10060,
    WSAECONNREFUSED = 10061,
    WSANOTINITIALISED = 10093,
};

// The Windows socket error number for a native errno value, or 0 when the
// errno value has no socket counterpart.
int wsaFromErrno(int err);

// The text Windows gives one of its system error numbers that this system
// returns, stores or prints (the logon results, the key-store results), or
// null for a number the table does not hold.  These numbers are not errno
// values: strerror would name another fault.
const char* winSystemErrorText(int code);
