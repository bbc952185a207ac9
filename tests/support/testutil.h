// Small fixtures shared by the tests: temporary directories, environment
// changes that undo themselves, and file helpers.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

struct sockaddr_in;

namespace testutil {

// How many times longer than on a quiet machine a test may wait for an
// event before it gives up.  A deadline is a budget, not a measure: a test
// goes on as soon as its event comes, so a larger budget costs nothing
// unless the event never comes.  ROQ_TEST_TIME_FACTOR when it is a number
// from 1 to 50 (scripts/test.sh and scripts/shuffled.sh set it from the
// machine); otherwise found once from the load per processor this program
// may use (one plus that, at most 10).
double timeFactor();
// A wait of ms on a quiet machine, as a budget on this one.
long scaledMs(long ms);
inline std::chrono::milliseconds scaled(std::chrono::milliseconds span) {
    return std::chrono::milliseconds(scaledMs(static_cast<long>(span.count())));
}

// A time on the steady clock by which a wait in a test gives up: waits are
// bounded by the clock, never by a count of turns, whose length depends on
// how busy the machine is.  The span is what a quiet machine needs; it is
// scaled by timeFactor().
class Deadline {
  public:
    explicit Deadline(std::chrono::milliseconds span)
        : end_(std::chrono::steady_clock::now() + scaled(span)) {}
    bool passed() const { return std::chrono::steady_clock::now() >= end_; }

  private:
    std::chrono::steady_clock::time_point end_;
};

// Waits for the child pid within span.  A child still running then is
// killed and reaped and the answer is false; otherwise *status holds its
// wait status.
bool waitChild(pid_t pid, int* status, std::chrono::milliseconds span);

// A fresh directory under the temporary directory, removed with everything
// in it when the object goes.
class TempDir {
  public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Sets (or, with a null value, unsets) an environment variable and puts the
// old value back when it goes.
class EnvVar {
  public:
    EnvVar(const char* name, const char* value);
    ~EnvVar();
    EnvVar(const EnvVar&) = delete;
    EnvVar& operator=(const EnvVar&) = delete;

  private:
    std::string name_;
    std::string old_;
    bool hadOld_;
};

// Standard error goes to a file for as long as the object lives.
class StderrCapture {
  public:
    StderrCapture();
    ~StderrCapture();
    StderrCapture(const StderrCapture&) = delete;
    StderrCapture& operator=(const StderrCapture&) = delete;
    // Everything written so far.
    std::string text();

  private:
    TempDir dir_;
    int saved_;
};

// Standard output (both the C stream and the descriptor) goes to a file for
// as long as the object lives.
class StdoutCapture {
  public:
    StdoutCapture();
    ~StdoutCapture();
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;
    // Everything written so far.
    std::string text();

  private:
    TempDir dir_;
    int saved_;
};

// Moves the calling process (or thread) into a new network namespace with
// the loopback interface up, so that it may bind any port and nothing it
// sends leaves it.  Runs as root, or through a user namespace where root is
// not had.  false, with the reason in *why, when no namespace can be made.
bool enterNewNetns(std::string* why);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& text);
// Sets a file's access and change stamps seconds ago: a file written within
// the stamps' grain of its reading is read again on purpose, so tests that
// count readings date their writes apart.  False when it cannot.
bool stampSecondsAgo(const std::string& path, int seconds);
std::vector<std::string> readLines(const std::string& path);
// The files of a directory tree (links not followed) and their contents,
// by path, into *out.
void snapshotTree(const std::string& dir, std::map<std::string, std::string>* out);
bool exists(const std::string& path);
// Bytes in hex, a blank after every fourth: one XDR word a group.
std::string hexWords(const void* data, size_t n);
inline std::string hexWords(const std::vector<char>& bytes) {
    return hexWords(bytes.data(), bytes.size());
}
// The bundled sample cluster's configuration directory (sample/conf of the
// source tree) as an absolute path, so it is found whatever directory the
// test program runs in.
std::string sampleConfDir();

// Replaces a row of nqParams with a copy of value (null unsets it), freeing
// the old value.
void setParam(int row, const char* value);

// A UDP socket bound to a free port on 127.0.0.1; *addr (when given)
// receives its address.
int udpSocket(struct sockaddr_in* addr);
// Sends one byte to `to` from a socket of its own.
void sendTo(const struct sockaddr_in& to);

// A TCP socket listening on addr (SO_REUSEADDR) at *port, or -1; a port of 0
// lets the system choose, and *port receives the port bound.
int tcpListener(const char* addr, uint16_t* port, int backlog = 8);
// The next connection to a listening socket within ms, or -1.
int acceptWithin(int listener, int ms);
// One message read from a connection as a daemon reads it: the 16-byte
// header and the body its length gives, header first; empty when the
// connection ends or ms pass before it is whole.  A reader that stands in
// for a daemon then closes the connection, as the daemon does once it has
// served the message: the sender holds it open until then.
std::vector<char> readOneMessage(int conn, int ms);
// How many times what occurs in text (overlapping occurrences count).
size_t countOf(const std::string& text, const std::string& what);
// What the kernel counts of the UDP sockets bound to port, read from
// procNet (/proc/self/net, or /proc/<pid>/net for that process's network
// namespace): the bytes waiting unread in their receive queues and the
// datagrams dropped for want of room there.  found is false when there is
// no such socket or the tables cannot be read.
struct UdpPortQueues {
    bool found = false;
    long unread = 0;
    long drops = 0;
};
UdpPortQueues udpPortQueues(const std::string& procNet, int port);
// A TCP connection from addr (any port) to 127.0.0.1:port, or -1.
int connectFrom(const char* addr, uint16_t port);
// A peer's daemon that answers once: the first connection to the listener
// whose request (the 16-byte header and the body the header's length
// gives) is whole within 5 s (scaled) gets the bytes reply makes of that
// header; it and every other connection accepted meanwhile are closed.
// Join the thread before looking at what reply recorded.
std::thread answerOnce(int listener, std::function<std::vector<char>(const char* header)> reply);
// Raises this process's soft limit on open files to want, or to the hard
// limit when that is lower: the soft limit then, or 0 when it could not be
// read or set.
uint64_t raiseOpenFileLimit(uint64_t want);

}  // namespace testutil
