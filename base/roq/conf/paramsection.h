// The cluster file's Parameters section and the load-exchange settings it
// writes.  Load collection, the daemon core's periodic timer and placement
// read the settings; the host table adjusts the exchange interval to the
// size of the cluster.  Every setting keeps its default when the section
// does not give it or gives an invalid value.  The external-program
// settings eroqDebug, eroqBlockTime and eroqRestarts are fields of the
// settings record (startvars.h), which the parameter table's reader
// (startkeys.h) sets first; the section sets only what that left unset.
//
// Main thread only: read once at start-up with the cluster file.
#pragma once

#include <cstdint>
#include <cstdio>

// Seconds between two load exchanges; 15 unless the cluster file says
// otherwise.
// The names are read-only views of the settings record's clusterParams
// (startvars.h): the section's reader fills it, and the two writers above
// the configuration layer call the setters below.
extern const float& exchIntvl;
extern const float& sampleIntvl;              // load sampling period, seconds; 5
extern const int16_t& exchRoundLimit;         // rounds before an unchanged load is sent; 9
extern const int32_t& probeTimeout;           // connect time-out of master probes, seconds; 2
extern const int16_t& hostInactivityLimit;    // silent periods before a host is unavailable; 5
extern const int16_t& masterInactivityLimit;  // factor of the master watch; 2
extern const int16_t& retryLimit;             // extra rounds before the master is given up; 2
extern const int16_t& adjustDuration;         // duration of a load adjustment; 2
extern const int32_t& eroqRepeatIntvl;        // handed to the external load programs; 12

// A slave's start-up: the exchange timings and limits the master's
// configuration gives.
void setMasterExchangeSettings(float exch, float sample, int16_t hostInactivity,
                               int16_t masterInactivity, int16_t retries, int16_t adjust);
// The sampling period a harvesting host works with.
void setSampleIntvl(float seconds);

// The section's keywords, ended by a null entry (the library's reader of
// the cluster file checks the section against them too).
extern const char* const clusterParamKeys[];

// Reads the section from the line after its Begin line (fp, fname and
// *lineNum as the cluster file reader keeps them).  0 when every value given
// was valid; -1 when the section was refused (vertical form, premature end,
// a bad horizontal line set), a value was invalid (the valid ones are still
// applied), the sampling interval had to be imposed on the exchange
// interval, or memory ran out.
int doclparams(FILE* fp, const char* fname, int* lineNum);

// Tests only: every setting back to its default.
void resetParamSection_();
