// The RemoteClusters section of the cluster file: which clusters of the
// shared file the local cluster exchanges information with, and on what
// terms (equivalence, the cache interval of their load, interactive work,
// the authentication method).
//
// Main thread only (start-up).
#pragma once

#include <cstdio>

// Reads the section from the line after its Begin line into the cluster
// records' status bits, cache intervals and authentication methods.  0, or
// -1 for a refused section (logged).
int doclusters(FILE* fp, const char* fname, int* lineNum);
