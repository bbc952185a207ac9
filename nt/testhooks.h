// The system layer's test hooks: the counts only tests read.  They live
// apart from the layer's headers so that those declare only what the
// daemon uses; each is defined beside the state it reads, and compiled in
// always (none is on the request path).
#pragma once

// The number of process-table entries in use (nt/proc.h).
int procTableCount_();

// The event plug-ins loaded (nt/eventpost.h).
int eventPluginCount_();
