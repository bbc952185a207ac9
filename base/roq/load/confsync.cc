// The local parameter files of configuration synchronisation.  First form:
// there is nothing local to read until the synchronisation lands.
#include "base/roq/load/confsync.h"

int readLocalConf() {
    return 0;
}
