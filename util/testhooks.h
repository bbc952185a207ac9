// The base library's test hooks: the counts only tests read and the
// switches only tests turn.  They live apart from the library's headers so
// that those declare only what the daemon uses; each is defined beside the
// state it reads or sets, and compiled in always (none is on the request
// path).
#pragma once

// The number of texts setEnv_ remembers (util/procutil.h).
int envTableCount_();

// Holds the log writer (it takes nothing from the queue while held), or
// lets it go on (util/logthread.h).
void holdLogThread_(int hold);
