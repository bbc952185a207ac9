// The record of calls that first forms keep, for the daemon's code: it lives
// with the base library so that the provisioning module, which the daemon
// core links, can keep one too without linking the core back.
#pragma once

#include "util/callrecord.h"
