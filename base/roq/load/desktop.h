// The desktop time window: a cluster may include desktop machines that
// serve it only while the window NQX_DT_CLUSTER_WINDOW is open.  With the
// window set and valid the daemon runs in desktop-cluster mode: the
// periodic work checks the window on every pass, and when it closes a host
// that is not the master stops its external load program, so that the
// desktop stops taking part until the window opens again.
//
// Main thread only.
#pragma once

// 1 in desktop-cluster mode, else 0.  The mode is fixed at the first call
// (the window is built then) and kept for the daemon's life.
int getDesktopWindow();
// The window's state now: 1 open, 2 closed, 3 no window.
int desktopWindowOpen();
// NQX_DT_CLUSTER_EVALUATE_INTERVAL read once; 1800 when unset, no number
// or below 1.
int getDesktopClusterEvalInterval();
// Logs the mode's settings at start-up.
void logDeskopClusterParam();
// Runs on every periodic pass in desktop mode: logs each opening and
// closing once, and stops the external load program of a host that is not
// the master when the window closes.
void checkDesktopWindow();
// Stops the external load program on a host that is not the master, so
// that it is started afresh when the window opens.
void shutdownVopEroq();

// Tests only: back to "not evaluated" (the window freed, the remembered
// state -1).
void resetDesktopWindow_();
