// Helpers of the messaging tests: wire images built word by word, encoding
// and decoding over memory streams, and the captured log.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "msg/header.h"
#include "msg/testsupport/paramrow.h"

namespace xdrtest {

using Bytes = std::vector<uint8_t>;

// A wire image: big-endian words, XDR strings and raw bytes in order.
class Wire {
  public:
    Wire& w(uint32_t word);
    Wire& s(const std::string& str);  // length word, bytes, zero padding
    Wire& raw(const Bytes& bytes);
    Wire& f(float value);  // IEEE single precision bits
    const Bytes& bytes() const { return bytes_; }
    size_t size() const { return bytes_.size(); }

  private:
    Bytes bytes_;
};

// Runs fn over an encode stream of capacity bytes; returns the bytes up to
// the stream's position, or sets *ok false when fn returns 0.
Bytes encode(const std::function<int(XDR*)>& fn, size_t capacity = 65536, bool* ok = nullptr);

// Runs fn over a decode stream over a copy of bytes; *consumed (when given)
// receives the final position.
int decode(const Bytes& bytes, const std::function<int(XDR*)>& fn, unsigned* consumed = nullptr);

// Runs fn over a free-direction stream.
void release(const std::function<int(XDR*)>& fn);

// A header of the given version (decode side: the peer's version).
ZEBHeader header(int version);

// Sets a row of the base library's parameter table for the life of the
// object (null unsets it).
using paramtest::ParamRow;

// Opens the log into a temporary directory at LOG_DEBUG and reads it back.
class LogCapture {
  public:
    LogCapture();
    ~LogCapture();
    std::string text() const;

  private:
    std::string dir_;
};

// The wire image of a topology chain of depth nodes, each with one child
// but the last.
Bytes topoChain(int depth);

std::string hex(const Bytes& bytes);

}  // namespace xdrtest
