// The shared file (zeb.shared or nqx.shared): what every cluster of the
// installation shares.  Its reader chooses and opens the file, sums it, and
// reads its sections -- HostType, HostModel, Resource, NewIndex and Cluster
// -- together with the sections of the files it "#include"s, into the type
// and model tables, the resource and load-index tables (restable.h) and the
// cluster list (cluster.h).  It runs once, at start-up, after the load-index
// table is built.
//
// Configuration readers never stop the daemon for a bad line or section:
// they log it with the file and line, ignore it and set confCheckResult to
// -2.  Only the failures readShared lists make it return -1.
//
// Main thread only.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

// The checksum of the shared file; daemons of different clusters compare it.
extern uint16_t sharedCheckSum;
// Set by the Cluster section reader for each line when the section has a
// SERVERS column.
extern int serversColumnSeen;

// The characters refused in type, model, resource and index names.
extern const char kIllegalNameChars[];

// Opens a configuration file (fopen mode).  A file that exists but cannot
// be opened is retried ZEB_CONF_RETRY_MAX times, ZEB_CONF_RETRY_INT seconds
// (30 when unset) scaled by a factor of the host name apart, logging "Still
// trying" before each wait.  Null (errno set) when the file does not exist
// or the tries are used up.
FILE* confOpen(const char* path, const char* mode);
// The host name's part of that wait, 65..121: the local host name's bytes
// (as signed characters) summed modulo 122, raised by 65 when below 65, so
// that the hosts of a cluster retry at different moments.
int confRetryNumber();

// The checksum of a configuration file: a 16-bit rotating sum of the
// characters of its logical lines, comments, blank lines, blanks, brackets
// and parentheses left out.  0, or -1 when it cannot be opened (logged).
int configCheckSum(const char* path, uint16_t* sum);

// Reads the shared file.  0 when the HostType, HostModel, Resource and
// Cluster sections were read and the predefined external resources are
// valid; -1 otherwise (missing file, checksum failure, an included file with
// an unclosed section, a missing section).
int readShared();

// Reads the sections of an included file.  0; -1 when it cannot be opened;
// -2 when one of its sections is not closed (the shared file is refused).
int readIncludeShared(const char* includer, int lineNum, const char* path, int* hostModelFound,
                      int* resourceFound, int* clusterFound, int* hostTypeFound, int* indicesOk);
// Parses the text after an "#include" word and reads the file it names: 1
// when read, 0 when the line or path is refused or the file cannot be
// opened, -1 when the file has an unclosed section.
int readIncludeLine(void* unused, int* lineNum, const char* fname, char* rest, int* hostModelFound,
                    int* resourceFound, int* clusterFound, int* hostTypeFound, int* indicesOk);

// Section readers: the file stands after the Begin line.  True when the
// section was read to its End line.
bool dotypelist(FILE* fp, int* lineNum, const char* fname, int inInclude);
bool dohostmodel(FILE* fp, int* lineNum, const char* fname, int inInclude);
bool doclist(FILE* fp, int* lineNum, const char* fname, int inInclude);

// 1 when name holds one of kIllegalNameChars.
int hasIllegalNameChar(const char* name);
// True, after logging the refusal under reader, file and line, when a
// resource name holds one of kIllegalNameChars or begins with a digit.
bool resNameShapeRefused(const char* reader, const char* fname, int lineNum, const char* name);

// The CPU factor of a HostModel row, or 0 after logging under reader, file
// and line why the row is ignored: a factor that is not a number above 0,
// or a model name that holds one of kIllegalNameChars.
float hostModelRowFactor(const char* reader, const char* fname, int lineNum, const char* name,
                         const char* factorText);
// The blank-separated words of a HostModel row's ARCHITECTURE text.
std::vector<std::string> architectureWords(const char* text);

// Tests only: forgets the checksum, the SERVERS flag, the CPU-factor table
// and the first-time state of the HostModel reader.
void resetSharedFile_();
