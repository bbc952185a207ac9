// Log lines that a sender outside the daemon causes (a datagram from an
// unknown address, a refused connection, an external program's report):
// per sender, the first line of each minute is logged, and the lines held
// back in between are counted for one summary line, so that no sender can
// flood the log whatever it sends.  Senders from many addresses (forged,
// or a whole network's) share one more gate per kind of line: a kind logs
// the first lines of kKindLines senders a minute, and counts the rest for
// one summary line.
//
// Thread-safety: a gate may be used from any thread.
#pragma once

#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

class senderLogGate {
  public:
    senderLogGate();
    ~senderLogGate();
    senderLogGate(const senderLogGate&) = delete;
    senderLogGate& operator=(const senderLogGate&) = delete;

    // True when the line for the sender (any text that names it) may be
    // logged now.  *held (may be null) gets the count of its lines held
    // back since its last logged one; the caller logs that count with
    // logHeld.  Senders beyond the table's size are held back too.  A
    // sender already in the table costs no copy of its text.  kind names
    // the kind of line where one gate serves several ("" for the gate's
    // one kind); the first line a kind logs after some were held back for
    // its shared gate is preceded by the count of those (LOG_WARNING,
    // under label, else the kind, else "senderLogGate").  A kind that is a
    // format (it holds a '%') is never printed: label names it, or the
    // line says only that it is of one kind.
    bool allow(std::string_view sender, int* held = nullptr, std::string_view kind = {},
               std::string_view label = {});
    // Logs "<fname>: <held> more such lines from <sender> in the last
    // minute were not logged" at LOG_WARNING when held is above 0.
    static void logHeld(const char* fname, const std::string& sender, int held);
    // Tests only: forget every sender.
    void reset();

    static constexpr int kWindowSecs = 60;
    static constexpr size_t kSenders = 4096;
    // Senders a kind of line names in a minute at most.
    static constexpr int kKindLines = 16;
    static constexpr size_t kKinds = 1024;

  private:
    struct Entry {
        time_t start;
        int held;
    };
    struct KindEntry {
        time_t start = 0;
        int logged = 0;
        int held = 0;
    };
    // The kind's shared gate lets one more sender's line through: false
    // when its minute has had kKindLines; *heldBefore the count to tell
    // when a new minute opens after some were held.
    bool kindAllows(std::string_view kind, time_t now, int* heldBefore);
    bool allowLocked(std::string_view sender, int* held, std::string_view kind, int* kindHeld);
    std::mutex lock_;
    std::map<std::string, Entry, std::less<>> senders_;
    // Few kinds: the names of the functions that log.
    std::map<std::string, KindEntry, std::less<>> kinds_;
    // A full table is walked again at nextSweep_ (or when the clock went
    // back past lastSweep_).
    time_t nextSweep_ = 0, lastSweep_ = 0;
};

// The gate of the lines a request from outside causes (refusals and their
// like), shared by every such line: true when a line naming the sender
// (its address without the port) may be logged now; the count of its
// lines held back since is logged first under fname.
bool senderLineMayLog(const char* fname, const std::string& sender);

// How many times any gate let a line through on the calling thread: a
// caller that saw it move knows its lines were gated already.
unsigned long senderGateAllows_();

// While the logger's line gate runs (setLogLineGate_, util/logger.h): the
// name the line gives itself (its first argument when its format begins
// with "%s", the function that logs), else null.
const char* logLineName_();

// Tests only: every gate forgets every sender.
void resetSenderLogGates_();
