// The rows of the daemon's own parameter table, in their fixed order.
#include "base/roq/core/roqparams.h"

configParam roqParams[RQP_ROW_COUNT + 1] = {
    {"NQX_WQ_NETWORK_UPDATE_INTERVAL", nullptr},
    {"ZEB_CONF_RETRY_MAX", nullptr},
    {"ZEB_CONF_RETRY_INT", nullptr},
    {"NQX_LIVE_CONFDIR", nullptr},
    {"ZEB_DISABLE_UNRESOLVABLE_HOST", nullptr},
    {nullptr, nullptr},
};
