// Test helpers for record coders: encode into bytes, decode from bytes,
// build expected wire images from 32-bit words and strings.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "msg/header.h"

namespace recwire {

using Bytes = std::vector<uint8_t>;

// A header as a peer of the given version would have sent it.
inline ZEBHeader hdrOf(int version) {
    ZEBHeader h;
    memset(&h, 0, sizeof h);
    h.version = static_cast<uint8_t>(version);
    return h;
}

// Runs an encoder over a buffer of cap bytes; the encoded bytes, or an
// empty vector with *ok false when the coder failed.
inline Bytes encode(const std::function<int(XDR*)>& coder, bool* ok = nullptr,
                    unsigned cap = 1 << 20) {
    std::vector<char> buf(cap);
    XDR x;
    xdrmem_create(&x, buf.data(), cap, XDR_ENCODE);
    int rc = coder(&x);
    Bytes out;
    if (rc)
        out.assign(buf.begin(), buf.begin() + xdr_getpos(&x));
    xdr_destroy(&x);
    if (ok != nullptr)
        *ok = rc != 0;
    return out;
}

// Runs a decoder over exactly these bytes; its result.  *consumed gets the
// stream position afterwards.
inline int decode(const Bytes& bytes, const std::function<int(XDR*)>& coder,
                  unsigned* consumed = nullptr) {
    std::vector<char> buf(bytes.begin(), bytes.end());
    if (buf.empty())
        buf.push_back(0);  // a valid pointer for an empty message
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(bytes.size()), XDR_DECODE);
    int rc = coder(&x);
    if (consumed != nullptr)
        *consumed = xdr_getpos(&x);
    xdr_destroy(&x);
    return rc;
}

// Runs a coder over a free-direction stream.
inline void freeWith(const std::function<int(XDR*)>& coder) {
    XDR x;
    xdrmem_create(&x, nullptr, 0, XDR_FREE);
    coder(&x);
    xdr_destroy(&x);
}

// Builds wire images.
class Wire {
  public:
    Wire& w(uint32_t word) {
        for (int s = 24; s >= 0; s -= 8)
            b_.push_back(static_cast<uint8_t>(word >> s));
        return *this;
    }
    Wire& f(float value) {
        uint32_t word;
        memcpy(&word, &value, 4);
        return w(word);
    }
    // A string: its length word, the bytes, zero padding to four.
    Wire& s(const std::string& text) {
        w(static_cast<uint32_t>(text.size()));
        return raw(text);
    }
    // Bytes padded to four, no length word.
    Wire& raw(const std::string& text) {
        b_.insert(b_.end(), text.begin(), text.end());
        while (b_.size() % 4 != 0)
            b_.push_back(0);
        return *this;
    }
    Wire& bytes(const Bytes& more) {
        b_.insert(b_.end(), more.begin(), more.end());
        return *this;
    }
    const Bytes& get() const { return b_; }
    operator const Bytes&() const { return b_; }

  private:
    Bytes b_;
};

}  // namespace recwire
