// The Tcl select evaluator.  This first form accepts its input record; the
// interpreter and the select evaluation join it with resource requirements.
#include "base/roq/place/tcleval.h"

#include <cstdlib>

void freeTclNqInfo(tclNqInfo* info) {
    if (info == nullptr)
        return;
    if (info->indexNames != nullptr)
        for (int i = 0; i < info->numIndx; i++)
            free(info->indexNames[i]);
    if (info->resName != nullptr)
        for (int i = 0; i < info->numRes; i++)
            free(info->resName[i]);
    free(info->indexNames);
    free(info->resName);
    free(info->stringResBitMaps);
    free(info->numericResBitMaps);
    free(info);
}

int initTcl(const tclNqInfo* info) {
    return info != nullptr ? 0 : -1;
}
