// The daemon core's part of the fatal exit (ExitOnLogoff lives in the
// configuration layer, base/roq/conf/exit.h): the reports to the service
// manager and the release of the parser, which start-up registers.
#pragma once

#include "base/roq/conf/exit.h"

// Registers the core's exit steps with ExitOnLogoff: in service mode the
// service manager hears "stop pending" and then "stopped" with the exit
// status (a failed report is logged under the reason's name); the new
// parser is released when it is in use; the password socket is removed.
// Start-up calls it first.
void registerExitSteps();
