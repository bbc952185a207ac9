// The local host's processor topology tree, as the topology library
// describes it.  Here only the count the load sampler needs.
#pragma once

struct xtree;

// The nodes of the given type (xtreeType) under tree; 0 for a null tree.
int countTopNodes(const xtree* tree, int type);
