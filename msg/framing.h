// Framing of whole messages: the body (and an optional authentication
// block) written straight behind the header space, the header written last
// with the body's length; and the helpers that read or write a header or a
// message through a reader or writer function.
//
// Read/write helpers return 0, -1 with nqerrno NQE_BAD_XDR when the header
// or body cannot be coded, or -2 with nqerrno NQE_MSG_SYS when fewer bytes
// than needed moved.
#pragma once

#include <rpc/xdr.h>

#include <cstdint>

#include "msg/auth.h"
#include "msg/header.h"
#include "msg/xdrutil.h"

// Flag bit of the encoders: keep the header's length as the caller set it.
enum { ZEB_KEEP_LENGTH = 0x1 };

// Reader and writer functions: (handle, buffer, byte count) -> bytes moved.
// The handle is a channel number, a socket, or a source pointer.
using zebIoFn = int (*)(intptr_t handle, char* buf, int count);

// Encodes a whole message into the stream's buffer: auth block (when given)
// and body (when given) behind the header space, then the header at 0.  On
// success the stream's position is the message size.  1 or 0 (no nqerrno).
int xdr_encodeMsg_ZEB(XDR* xdrs, void* body, ZEBHeader* hdr, xdrRecordFn coder, int flags,
                      nqxAuth* auth);

// Reads one header's bytes (from src when given, else from chan) into buf
// and decodes them from xdrs (a decode stream the caller made over buf).
int readDecodeHdr__(intptr_t chan, void* src, char* buf, zebIoFn reader, XDR* xdrs,
                    ZEBHeader* hdr);
int readDecodeHdr_(intptr_t chan, char* buf, zebIoFn reader, XDR* xdrs, ZEBHeader* hdr);

// Sends a header with no body (length set to 0).
int writeEncodeHdr_(intptr_t handle, ZEBHeader* hdr, zebIoFn writer);

// Reads the body a decoded header announces into buf and decodes the auth
// block (when given) and the body from xdrs, a decode stream over buf at
// position 0.  A negative length or one longer than the stream's buffer is
// refused (-1, NQE_BAD_XDR) before anything is read.
int readDecodeMsg_(intptr_t handle, char* buf, ZEBHeader* hdr, zebIoFn reader, XDR* xdrs,
                   void* body, xdrRecordFn coder, nqxAuth* auth);

// Encodes header and body into buf (size bytes) and writes the message.
int writeEncodeMsg_(intptr_t handle, char* buf, int size, ZEBHeader* hdr, void* body,
                    zebIoFn writer, xdrRecordFn coder, int flags);

// Encodes a header alone into dest (header-size bytes); 1, or 0 with
// NQE_BAD_XDR.
int encodeHdrToBuf_(char* dest, ZEBHeader* hdr);
