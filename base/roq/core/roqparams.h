// The daemon's own parameter table.  Code reads a value by its row, so the
// row order is an interface: rows are only ever appended, never reordered.
// The daemon's start-up code appends the rows of every key it reads.
#pragma once

#include "util/params.h"

// Rows of roqParams.
enum roqParamRow {
    RQP_NQX_WQ_NETWORK_UPDATE_INTERVAL = 0,
    RQP_ROW_COUNT = 1,
};

// The daemon's table: RQP_ROW_COUNT rows and the null row.
extern configParam roqParams[RQP_ROW_COUNT + 1];
