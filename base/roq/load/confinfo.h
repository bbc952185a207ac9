// The local host's static information: processor counts, port, CPU factor.
#pragma once

// Fills the local host's static information at start-up.
void initConfInfo();
