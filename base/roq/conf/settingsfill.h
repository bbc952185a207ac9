// The configuration layer's own access to the settings record
// (startvars.h): its readers of the options' results, the parameter table
// and the cluster file fill it here.  No other layer calls it (README's
// Owned writers table, checked by scripts/layercheck.sh); every other layer
// reads the record and calls its setters.
#pragma once

#include "base/roq/conf/startvars.h"

RoqSettings& roqSettingsToFill();
