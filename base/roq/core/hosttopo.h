// The local host's processor topology as the operators see it.
#pragma once

// Prints the local host's topology tree to standard output.
void printHostTopology();
