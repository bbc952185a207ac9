// The rows of the daemon's own parameter table, in their fixed order.
#include "base/roq/core/roqparams.h"

configParam roqParams[RQP_ROW_COUNT + 1] = {
    {"NQX_WQ_NETWORK_UPDATE_INTERVAL", nullptr},
    {nullptr, nullptr},
};
