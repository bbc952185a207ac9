// Helpers of the messaging tests.  See xdrtest.h.
#include "msg/testsupport/xdrtest.h"

#include <arpa/inet.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "tests/support/testutil.h"
#include "util/logger.h"

// Any single allocation above 64 MiB is a fault in these tests: a decoder
// must check what a message holds before it allocates.
extern "C" const char* __asan_default_options() {
    return "max_allocation_size_mb=64";
}

namespace xdrtest {

Wire& Wire::w(uint32_t word) {
    for (int shift = 24; shift >= 0; shift -= 8)
        bytes_.push_back((word >> shift) & 0xFF);
    return *this;
}

Wire& Wire::s(const std::string& str) {
    w(static_cast<uint32_t>(str.size()));
    bytes_.insert(bytes_.end(), str.begin(), str.end());
    while (bytes_.size() % 4)
        bytes_.push_back(0);
    return *this;
}

Wire& Wire::raw(const Bytes& bytes) {
    bytes_.insert(bytes_.end(), bytes.begin(), bytes.end());
    return *this;
}

Wire& Wire::f(float value) {
    uint32_t bits;
    memcpy(&bits, &value, 4);
    return w(bits);
}

Bytes encode(const std::function<int(XDR*)>& fn, size_t capacity, bool* ok) {
    Bytes buf(capacity);
    XDR xdrs;
    xdrmem_create(&xdrs, reinterpret_cast<char*>(buf.data()), static_cast<u_int>(capacity),
                  XDR_ENCODE);
    int rc = fn(&xdrs);
    u_int pos = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    if (ok)
        *ok = rc != 0;
    buf.resize(rc ? pos : 0);
    return buf;
}

int decode(const Bytes& bytes, const std::function<int(XDR*)>& fn, unsigned* consumed) {
    // An exact-size heap copy, so that reading one byte too far is caught.
    std::vector<char> copy(bytes.begin(), bytes.end());
    XDR xdrs;
    xdrmem_create(&xdrs, copy.empty() ? nullptr : copy.data(), static_cast<u_int>(copy.size()),
                  XDR_DECODE);
    int rc = fn(&xdrs);
    if (consumed)
        *consumed = xdr_getpos(&xdrs);
    xdr_destroy(&xdrs);
    return rc;
}

void release(const std::function<int(XDR*)>& fn) {
    XDR xdrs;
    xdrmem_create(&xdrs, nullptr, 0, XDR_FREE);
    fn(&xdrs);
    xdr_destroy(&xdrs);
}

ZEBHeader header(int version) {
    ZEBHeader h;
    initZEBHeader_(&h);
    h.version = static_cast<uint8_t>(version);
    return h;
}

LogCapture::LogCapture() {
    char tmpl[] = "/tmp/roqlogXXXXXX";
    const char* d = mkdtemp(tmpl);
    dir_ = d ? d : "/tmp";
    nq_openlog("xdrtest", dir_.c_str(), 0, "LOG_DEBUG");
}

LogCapture::~LogCapture() {
    std::string path = getLogPath_();
    if (!path.empty())
        unlink(path.c_str());
    rmdir(dir_.c_str());
}

std::string LogCapture::text() const {
    return testutil::readFile(getLogPath_());
}

Bytes topoChain(int depth) {
    Wire w;
    for (int i = 0; i < depth; i++)
        w.w(6).w(i).w(0).w(i + 1 < depth ? 1 : 0);
    return w.bytes();
}

std::string hex(const Bytes& bytes) {
    return testutil::hexWords(bytes.data(), bytes.size());
}

}  // namespace xdrtest
