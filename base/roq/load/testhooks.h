// Load collection's test hooks: the counts only tests read and the
// settings only tests change.  They live apart from the layer's headers so
// that those declare only what the daemon uses; each is defined beside the
// state it reads or sets, and compiled in always (none is on the request
// path: the external load program's reports, the connections a slave
// holds after sending, the announcement and the desktop window are the
// periodic pass's).
#pragma once

// The reports read (or begun) from the external load program so far
// (base/roq/load/eroq.h).
int eroqReportCount_();

// The connections held now after a one-shot send (base/roq/load/tcponce.h).
int heldSentConnections_();

// The master announcement's buffer size (0: the daemon's;
// base/roq/load/sroqconf.h).
void setMasterAnnBufSize_(int size);

// Mode 0 or 1 with a state of 1, 2 or 3 forces both instead of evaluating
// the parameter (base/roq/load/desktop.h; resetDesktopWindow_ goes back).
void setDesktopWindow_(int mode, int state);
