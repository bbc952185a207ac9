// The hooks through which the layers below reach the daemon core: the core
// sets them once as it starts (roqMain), and its tests as each test
// program starts.
#pragma once

// Registers the core's functions with the layers below (idempotent).
void registerCoreHooks();
