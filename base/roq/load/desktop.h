// The desktop time window: in desktop-cluster mode a host lends itself to
// the cluster only while its window is open.
//
// Main thread only.
#pragma once

// 1 in desktop-cluster mode, else 0.
int getDesktopWindow();
// The window's state; 2 is closed.
int getDesktopWindowState();
// Runs on every periodic pass in desktop mode.
void checkDesktopWindow();

// Tests only: the mode and the state (both 0 at first).
void setDesktopWindow_(int mode, int state);
