// Tests and benchmarks: request bodies of the placement protocol, built as
// a client library builds them.
#pragma once

#include <rpc/xdr.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "msg/header.h"
#include "msg/rec_place.h"

namespace testutil {

// The bytes coder writes through an XDR stream into a buffer of room bytes.
inline std::vector<char> xdrEncode(const std::function<void(XDR*)>& coder, size_t room = 4096) {
    std::vector<char> buf(room);
    XDR x;
    xdrmem_create(&x, buf.data(), static_cast<u_int>(buf.size()), XDR_ENCODE);
    coder(&x);
    buf.resize(xdr_getpos(&x));
    xdr_destroy(&x);
    return buf;
}

// A placement of one host for the select text, asked by the host named me,
// whose name leads the list as a client's does.
inline std::vector<char> placementBody(const std::string& select, const char* me) {
    return xdrEncode(
        [&](XDR* x) {
            char* names[] = {const_cast<char*>(me)};
            decisionReq req = {};
            req.numHosts = 1;
            req.numNames = 1;
            req.names = names;
            req.resReq = const_cast<char*>(select.c_str());
            snprintf(req.hostType, sizeof req.hostType, " ");
            ZEBHeader h;
            initZEBHeader_(&h);
            xdr_decisionReq(x, &req, &h);
        },
        select.size() + 4096);
}

// A select of one term repeated to fill size bytes: "select[" and "1]"
// around as many terms as fit.
inline std::string chainSelect(const std::string& term, size_t size) {
    std::string text = "select[";
    while (text.size() + term.size() + 2 <= size)
        text += term;
    return text + "1]";
}

}  // namespace testutil
