// The local host's processor topology tree.
#include "base/roq/load/topotree.h"

#include "base/roq/load/xtree.h"

int countTopNodes(const xtree* tree, int type) {
    return xtree_countType(tree, type);
}
