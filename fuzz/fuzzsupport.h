// Helpers of the fuzz targets: the input split into a selector and the
// rest, a file in a private directory that holds the input, and the decode,
// re-encode and release round of an XDR record.
#pragma once

#include <rpc/xdr.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "msg/header.h"

struct tclNqInfo;

namespace fuzz {

// The fuzz input, consumed from the front.
class Input {
  public:
    Input(const uint8_t* data, size_t size) : data_(data), size_(size) {}
    // The next byte, 0 when none is left.
    uint8_t byte() {
        if (size_ == 0)
            return 0;
        size_--;
        return *data_++;
    }
    // What is left, as a string (it may hold NUL bytes).
    std::string rest() const { return std::string(reinterpret_cast<const char*>(data_), size_); }
    // What is left up to the first NUL, as a C string would see it.
    std::string text() const {
        const void* nul = memchr(data_, 0, size_);
        size_t n = nul ? static_cast<size_t>(static_cast<const uint8_t*>(nul) - data_) : size_;
        return std::string(reinterpret_cast<const char*>(data_), n);
    }
    std::vector<char> bytes() const { return std::vector<char>(data_, data_ + size_); }

  private:
    const uint8_t* data_;
    size_t size_;
};

// A directory of this process's own (made once, removed at exit).
const std::string& privateDir();
// Writes content to privateDir()/name (replacing it) and returns the path.
std::string writeFile(const std::string& name, const std::string& content);

// A header as a peer of version 34 would send it.
ZEBHeader peerHeader(int version = 34);

// Decodes bytes (an exact-size copy, so that a read past the end is seen)
// into rec with the coder; its result.
template <typename T, typename Coder>
int decodeInto(const std::vector<char>& bytes, T* rec, Coder coder) {
    std::vector<char> copy(bytes);
    XDR x;
    xdrmem_create(&x, copy.empty() ? nullptr : copy.data(), static_cast<u_int>(copy.size()),
                  XDR_DECODE);
    int ok = coder(&x, rec);
    xdr_destroy(&x);
    return ok;
}

// Encodes the record again when its decode of wireSize bytes succeeded
// (what was decoded must encode), then frees it through the coder's free
// direction.
template <typename T, typename Coder>
void encodeAndFree(T* rec, size_t wireSize, int decoded, Coder coder) {
    XDR x;
    if (decoded) {
        std::vector<char> out(wireSize * 4 + 4096);
        xdrmem_create(&x, out.data(), static_cast<u_int>(out.size()), XDR_ENCODE);
        (void)coder(&x, rec);
        xdr_destroy(&x);
    }
    xdrmem_create(&x, nullptr, 0, XDR_FREE);
    (void)coder(&x, rec);
    xdr_destroy(&x);
}

// Decodes bytes into a zeroed T, encodes what decoded, frees it.
template <typename T, typename Coder>
void roundTrip(const std::vector<char>& bytes, Coder coder) {
    std::unique_ptr<T> rec(new T);
    memset(static_cast<void*>(rec.get()), 0, sizeof(T));
    encodeAndFree(rec.get(), bytes.size(), decodeInto(bytes, rec.get(), coder), coder);
}

// As roundTrip, for the records whose decoder keeps its buffers from one
// reply to the next (the library decodes each reply into the same record
// and never frees between): the bytes are decoded into the record, then
// their first `second` bytes again into the same record, whatever the first
// decode gave; what the second gives is encoded; then one free must release
// everything both left.
template <typename T, typename Coder>
void decodeTwice(const std::vector<char>& bytes, size_t second, Coder coder) {
    std::unique_ptr<T> rec(new T);
    memset(static_cast<void*>(rec.get()), 0, sizeof(T));
    (void)decodeInto(bytes, rec.get(), coder);
    const std::vector<char> again(bytes.begin(), bytes.begin() + std::min(second, bytes.size()));
    encodeAndFree(rec.get(), again.size(), decodeInto(again, rec.get(), coder), coder);
}

}  // namespace fuzz

namespace fuzz {

// Reads one message from the bytes as a server reads a peer's request:
// header, then authentication block and body through the framing layer,
// the body's record chosen by the header's code.  A failed read must leave
// nothing allocated; a good one is freed by the records' free direction.
void readMessage(const uint8_t* data, size_t size);

}  // namespace fuzz

namespace fuzz {

// The configuration readers' world: NQX_CONFDIR and ZEB_WORKDIR are the
// private directory, the built-in load indices and resources are in place,
// and names resolve only through a script (hosta 10.0.0.1, hostb 10.0.0.2,
// nothing else; no address has a name), never through the system.
void confStart();
// Every configuration table and record read since confStart, forgotten.
void confReset();
// A shared file of the types LINUX and NTX64, the models X64 and PC, the
// Boolean resources linux and fs, and cluster c1 served by hosta, read;
// c1 becomes the local cluster.  0 or the reader's result.
int readSharedOfC1();
// The select evaluators' input record of the select targets: the eleven
// built-in load indices; the resources lic (numeric), scratch and os
// (string) and linux (Boolean), then names Tcl reads as operators or as its
// own function: in_use, ne_x, rand (Boolean), eq9, infeq (numeric) and the
// string ni_s.  Free it with freeTclNqInfo.
tclNqInfo* selectEvalInfo();
// True when the text's host-name ranges (one bracket group or several in a
// word) add up to more than 8,192 names.
// Reading that many hosts is linear work that takes seconds under the
// sanitizers: a time-out there says nothing about the reader, whose caps
// the unit tests cover.
// Words of more than perWordMax names are not counted: a reader refuses
// them before it makes any name.
bool manyHostNames(const std::string& text, int64_t perWordMax = INT64_MAX);
// The names those ranges add up to.
int64_t hostNameCount(const std::string& text, int64_t perWordMax = INT64_MAX);

}  // namespace fuzz
