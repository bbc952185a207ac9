// How live changes of the configuration are made persistent.
#pragma once

// Makes the persistence check follow the daemon's check mode.
void LiC_setPersistCheckMode(int checkMode);
// The mode set last.
int LiC_getPersistCheckMode();
