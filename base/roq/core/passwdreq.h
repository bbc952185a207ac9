// The daemon's password requests (codes 27 to 31) over the password table
// of cred/passwdtab.h, the reload notice to the other master candidates
// and the master's periodic check of the password file.
//
// Who may ask: a get (27) and a removal (29) only from a privileged port of
// a host of the cluster (a removal also from an administrator; at a debug
// level neither is checked for 29); a store (31) only with the user's valid
// password, checked as request 28 checks it; a reload (30) as the control
// requests are checked.  The handlers answer with a bare reply header (a
// get adds its 65-byte text block) and never send a secret anywhere else.
//
// Main thread only.
#pragma once

#include <sys/socket.h>

#include "msg/header.h"
#include "msg/xdrutil.h"

void roqGetPasswd(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
void roqCheckPasswd(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
void roqRemovePasswd(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
void roqReloadPasswdFile(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);
void roqSetPasswd(XDR* xdrs, const struct sockaddr* from, ZEBHeader* reqHdr, int chan);

// The reply code for a library error of the table: 25 -> 33, 80 -> 34,
// 98 -> 21, 119 -> 30, 149 -> 47; any other number as it is.
int passwdErrToReply(int err);
// Sends request 30 to every other available candidate.  0, or -1 when
// there is no candidate list.
int notifyPasswdReload();
// From the loop, once a pass: the answers of the work the worker has
// done (the checks of requests 28 and 31, the removals of 29), and the
// notice of what it saved.  passwdAnswerWaitMs: how long the loop may
// wait before it looks again (-1: no work is out).
void servePasswdAnswers();
int passwdAnswerWaitMs();
// On the main thread: tells the other candidates of a password the
// worker stored or removed since it last looked (notifyPasswdReload).
void sendPasswdNotice();
// On the master at each periodic load sending: reloads the table and
// notifies the other candidates when the file changed since the table
// last saw it.
void checkPasswdFileChange();
