// Parameter rows that undo themselves; see paramrow.h.
#include "msg/testsupport/paramrow.h"

#include <cstdlib>
#include <cstring>

#include "util/params.h"

namespace paramtest {

ParamRow::ParamRow(int row, const char* value) : row_(row), old_(nqParams[row].value) {
    nqParams[row].value = value ? strdup(value) : nullptr;
}

ParamRow::~ParamRow() {
    free(nqParams[row_].value);
    nqParams[row_].value = old_;
}

}  // namespace paramtest
