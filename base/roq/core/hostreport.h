// Host reports for the operators: a host record's status bits by name.
#pragma once

struct hostNode;

// Logs at level, under the caller's name, the host's status bits by name
// ("OK" when none of the reported bits is set).  Nothing for a host without
// status words.
void logHostStatus(int level, const char* caller, const hostNode* host);

// Prints the local host's information to standard output, with its
// topology when withTopology is set: the facts detected here and, on a
// master candidate, what the configuration matched them with.
void printHostInfo(int withTopology);
