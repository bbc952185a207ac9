// Configuration synchronisation of slave daemons: the local parameter
// files that a host reads before it takes the rest from the master.
#pragma once

// Reads the local parameter files.  0, or -1 after logging.
int readLocalConf();
