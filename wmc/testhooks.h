// The provisioning module's test hooks: the hook only tests set.  It lives
// apart from the module's headers so that those declare only what the
// daemon uses; it is defined beside the live switch of the event log that
// calls it, and compiled in always (an empty function object is tested
// once at each live switch, off the request path).
#pragma once

#include <functional>

// Runs in a live switch of the event log after the compaction, before the
// appends made meanwhile are carried over (wmc/event.h).
extern std::function<void()> wmcSwitchHook_;
