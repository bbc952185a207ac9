// The one listener through which the layers below reach the daemon core.
#include "base/roq/conf/corelistener.h"

namespace {
coreListener* gListener = nullptr;
}  // namespace

void setCoreListener(coreListener* listener) {
    gListener = listener;
}

coreListener& theCoreListener() {
    if (gListener != nullptr)
        return *gListener;
    static coreListener none;
    return none;
}
