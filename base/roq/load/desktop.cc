// The desktop time window.  First form: desktop mode stays off and the
// check is recorded; the window's evaluation takes its place.
#include "base/roq/load/desktop.h"

#include "base/roq/core/callrecord.h"

namespace {
int desktopMode = 0;
int desktopState = 0;
}  // namespace

int getDesktopWindow() {
    return desktopMode;
}

int getDesktopWindowState() {
    return desktopState;
}

void checkDesktopWindow() {
    recordCall("checkDesktopWindow()");
}

void setDesktopWindow_(int mode, int state) {
    desktopMode = mode;
    desktopState = state;
}
