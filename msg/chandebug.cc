// Log dumps of channels and buffers, for tracing the queue I/O of a daemon
// that talks to many peers at once.

#include <rpc/xdr.h>

#include <cstdint>

#include "msg/chan.h"
#include "msg/chanpriv.h"
#include "msg/header.h"
#include "util/logger.h"

namespace {

unsigned ptrWord(const void* p) {
    return static_cast<unsigned>(reinterpret_cast<uintptr_t>(p));
}

void dumpQueue(const chanBuffer* head, int level) {
    if (head == nullptr)
        return;
    for (const chanBuffer* b = head->forw; b != nullptr && b != head; b = b->forw)
        dump_buffer(b, level);
}

}  // namespace

void dump_buffer(const chanBuffer* buf, int level) {
    static const char fname[] = "dump_buffer";
    if (buf == nullptr) {
        nq_logmsg(level, "%s: Invalid argument. The buffer is NULL.", fname);
        return;
    }
    nq_logmsg(level, "%s: Dumping buffer %#x (forw %#x back %#x data %#x pos %d len %d stashed %d)",
              fname, ptrWord(buf), ptrWord(buf->forw), ptrWord(buf->back), ptrWord(buf->data),
              buf->pos, buf->len, buf->stashed);
    int hs = getHdrSize_();
    // Only the bytes really present may be decoded.
    int have = buf->cap < buf->len ? buf->cap : buf->len;
    if (buf->data == nullptr || have < hs)
        return;
    ZEBHeader hdr;
    if (!decodeZEBHeader_(buf->data, &hdr)) {
        nq_logmsg(LOG_ERR, "%s: %s() failed.", fname, "xdr_ZEBHeader");
        return;
    }
    nq_logmsg(level,
              "%s: Dumping header of data %#x (opcode %d refcode %d version %d pktnum %d reserved0 "
              "%#x length %d, reserved1 %#x reserved2 %#x checkSum %d)",
              fname, ptrWord(buf->data), hdr.opCode, hdr.refCode, hdr.version, hdr.pktNum,
              hdr.reserved0, hdr.length, static_cast<unsigned>(hdr.reserved1),
              static_cast<unsigned>(hdr.reserved2), hdr.checkSum);
}

void dump_channel(int chan, int level, const char* caller) {
    static const char fname[] = "dump_channel";
    if (!chanpriv::validChan(chan) || caller == nullptr) {
        nq_logmsg(LOG_ERR, "%s: Invalid argument.( chfd %d chanIndex %d caller %#x)", fname, chan,
                  getChanIndex_(), ptrWord(caller));
        return;
    }
    const chanSlot& s = chanpriv::slot(chan);
    nq_logmsg(level,
              "%s/%s: Dumping channel %d (handle %d type %d state %d prestate %d chanerr %d send "
              "%#x recv %#x revents2 %d flag %#x)",
              fname, caller, chan, s.handle, s.type, s.state, s.prestate, s.chanerr,
              ptrWord(s.send), ptrWord(s.recv), s.revents2, static_cast<unsigned>(s.flag));
    nq_logmsg(level, "%s/%s: Dumping sending buffer list of the channel :", fname, caller);
    dumpQueue(s.send, level);
    nq_logmsg(level, "%s/%s: Dumping receiving buffer list of the channel :", fname, caller);
    dumpQueue(s.recv, level);
}

void chanLogChannel_(const char* caller, int level, int chan) {
    if (!chanpriv::validChan(chan))
        return;
    const chanSlot& s = chanpriv::slot(chan);
    nq_logmsg(level,
              "%s: channel id: <%d>, socket <%d>, type <%d>, state <%d>, prestate <%d>, "
              "chanerr<%d>.",
              caller, chan, s.handle, s.type, s.state, s.prestate, s.chanerr);
    const chanBuffer* heads[2] = {s.send, s.recv};
    const char* names[2] = {"send", "recv"};
    for (int q = 0; q < 2; ++q) {
        int totalLen = 0, totalSent = 0, totalNum = 0;
        if (heads[q] != nullptr) {
            for (const chanBuffer* b = heads[q]->forw; b != heads[q]; b = b->forw) {
                totalLen += b->len;
                totalSent += b->pos;
                ++totalNum;
            }
        }
        nq_logmsg(level, "\t%s: totalLen <%d>, totalSent <%d>, totalLeft <%d>, totalNum <%d>",
                  names[q], totalLen, totalSent, totalLen - totalSent, totalNum);
    }
}
