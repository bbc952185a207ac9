// The typed engine of the strict parser.  This first form accepts its
// input record; the engine joins it with the strict requirement syntax.
#include "base/roq/place/newparser.h"

int initNewParser(const tclNqInfo* info) {
    return info != nullptr ? 0 : -1;
}
