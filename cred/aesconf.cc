// The cipher setting.  First form: nothing to read until the password
// store lands, so the setting is always readable.
#include "cred/aesconf.h"

int readAesConf(const char* confDir) {
    (void)confDir;
    return 0;
}
