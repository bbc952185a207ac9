// Tests and benchmarks: request bodies of the placement protocol (and the
// authentication block of control requests), built as a client library
// builds them, and the XDR streams over such bytes.
#pragma once

#include <rpc/xdr.h>

#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "msg/auth.h"
#include "msg/header.h"
#include "msg/rec_place.h"
#include "msg/xdrext.h"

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

// The coder's answer, run on an XDR stream that decodes a copy of bytes.
inline bool xdrDecode(const std::vector<char>& bytes, const std::function<bool(XDR*)>& coder) {
    std::vector<char> copy = bytes;
    XDR x;
    xdrmem_create(&x, copy.data(), static_cast<u_int>(copy.size()), XDR_DECODE);
    const bool ok = coder(&x);
    xdr_destroy(&x);
    return ok;
}

// An authentication block that names root, as an administrator's tool
// sends it before a control request's own body.
inline std::vector<char> rootAuth() {
    return xdrEncode([](XDR* x) {
        nqxAuth a = {};
        snprintf(a.userName, sizeof a.userName, "root");
        ZEBHeader h;
        initZEBHeader_(&h);
        xdr_nqxAuth(x, &a, &h);
    });
}

// A decision request as a client library fills it; names[0] is the asking
// host's slot.
struct DecisionAsk {
    std::vector<std::string> names;
    int numHosts = 1;
    std::string resReq = " ";
    int options = 0;
    int selection = DECISION_ALL_ELIGIBLE;
};

inline std::vector<char> decisionBody(const DecisionAsk& a) {
    return xdrEncode(
        [&](XDR* x) {
            std::vector<char*> ptrs;
            for (const std::string& n : a.names)
                ptrs.push_back(const_cast<char*>(n.c_str()));
            decisionReq req = {};
            req.selection = a.selection;
            req.options = a.options;
            req.numHosts = a.numHosts;
            req.numNames = static_cast<int>(ptrs.size());
            req.names = ptrs.empty() ? nullptr : ptrs.data();
            req.resReq = const_cast<char*>(a.resReq.c_str());
            snprintf(req.hostType, sizeof req.hostType, " ");
            ZEBHeader h;
            initZEBHeader_(&h);
            xdr_decisionReq(x, &req, &h);
        },
        a.resReq.size() + a.names.size() * 80 + 4096);
}

// A placement of one host for the select text, asked by the host named me,
// whose name leads the list as a client's does.
inline std::vector<char> placementBody(const std::string& select, const char* me) {
    DecisionAsk a;
    a.names = {me};
    a.resReq = select;
    return decisionBody(a);
}

// A requirement-check body: the requirement text alone.
inline std::vector<char> resreqBody(const std::string& text) {
    return xdrEncode(
        [&](XDR* x) {
            char* t = const_cast<char*>(text.c_str());
            ZEBHeader h;
            initZEBHeader_(&h);
            xdr_resreqExt(x, &t, &h);
        },
        text.size() + 1024);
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
