// The storage of the flags startvars.h shows read-only and load collection
// owns: only the owners' setters (setMasterMe, setRoqConfigured,
// setNoGpuTopology) and the configuration layer's own tests call these
// (README's Owned writers table, checked by scripts/layercheck.sh);
// everything else calls those setters.
#pragma once

void storeMasterMe(int on);
void storeRoqConfigured(int on);
void storeNoGpuTopology(int state);
