// The configuration layer's own access to the settings record
// (startvars.h): its readers of the options' results, the parameter table
// and the cluster file fill it here.  Only files of base/roq/conf/ include
// this header; every other layer reads the record and calls its setters.
#pragma once

#include "base/roq/conf/startvars.h"

RoqSettings& roqSettingsToFill();
