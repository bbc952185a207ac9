// The size unit of memory, swap and temporary-space sizes, chosen by the
// site with NQX_UNIT_FOR_LIMITS, and the conversions between size units.
// Units are 0 bytes, 1 K, 2 M, 3 G, 4 T, 5 P, 6 E, 7 Z, each 1024 times the
// one before.
//
// Thread-safety: the configured unit is set once at start-up; the
// conversions are pure except formatSizeText_ (static buffer, main thread).
#pragma once

#include <cstdint>

// The value an integer up-conversion gives when the result does not fit.
constexpr uint64_t SIZE_UNIT_NO_FIT = 9223372036854775807ULL;
// The highest unit (zettabytes).
enum { SIZE_UNIT_MAX = 7 };

// ---- The configured unit ---------------------------------------------------

// Sets the configured unit from the parameter's value; only the first call
// has an effect (later calls return 0).  Null or empty: 0.  One unit letter
// (any case), alone or followed by "B" or "b": that unit.  Anything else:
// 0, and -1 with nqerrno 25.
int sizeUnit(const char* value);
// The configured unit: -1 before sizeUnit has run, then 0 to 7.
int getSizeUnit_();
// Tests only: back to "not set".
void resetSizeUnit_();

// ---- Conversions between units ---------------------------------------------

// Integer conversion.  Towards a larger unit each step divides by 1024,
// rounding to the nearest for values up to 1048575 and cutting above; it
// stops after the step whose value was below 1024.  Towards a smaller unit
// each step multiplies by 1024; a result above SIZE_UNIT_NO_FIT gives
// SIZE_UNIT_NO_FIT.  A value of 0 or equal units: the value unchanged.
uint64_t convertUnitValue_(uint64_t value, int from, int to);
// Floating conversions: divide by 1024 per step towards a larger unit (0 as
// soon as the value underflows to 0), multiply towards a smaller one.
float convertUnitValueFloat_(float value, int from, int to);
double convertUnitValueDouble_(double value, int from, int to);
// For a positive value and a positive step count: divides by 1024 per step
// with the rounding of convertUnitValue_, stopping when the value reaches 0.
// Otherwise the value unchanged.
int64_t scaleDownBy1024_(int64_t value, int steps);
// Multiplies by 1024 per step; once the value reaches limit, logs (trace
// class, under name, or this function's name for a null name) and returns
// limit.  A value of 0 or equal to limit, or steps 0 or -1: unchanged.
uint64_t convUnifiedUnit2Bytes(uint64_t value, int steps, uint64_t limit, const char* name);

// ---- Display forms -----------------------------------------------------------

// While the value is above 1023 and the unit below 7: one rounded division
// by 1024 and one unit up.  Stores the results; 0.
int scaleToDisplayInt_(int value, int unit, int* outValue, int* outUnit);
// A negative value is stored unchanged.  Otherwise, while the value is at
// least 1024 and the unit below 7, divides by 1024 and goes one unit up;
// the stored value keeps one decimal, cut.  0.
int toDisplayUnit_(int value, int unit, float* outValue, int* outUnit);
int toDisplayUnit64_(int64_t value, int unit, float* outValue, int* outUnit);
// The same for a float, without cutting decimals.
int toDisplayUnitFloat_(float value, int unit, float* outValue, int* outUnit);
// "1.5 GB", "512 B": toDisplayUnit64_, then the number with "%-g" and the
// unit.  Static buffer, valid until the next call.
const char* formatSizeText_(int64_t value, int unit);

// ---- Sizes written with a unit letter ---------------------------------------

// Parses a non-negative number followed by one of the upper-case letters
// K M G T P E Z and an optional "B" ("512M", "1.5GB") and converts it to the
// target unit (0 to 7).  0 with *out set, or -1: "512", "512B", "KB", "2gb".
int parseUnitValue_(const char* text, int target, double* out);
// parseUnitValue_ to the target unit (negative: the configured unit,
// kilobytes when none is set); a fraction rounds up; the result must lie in
// 0 to 2147483646.  The value, or -1.
int parseUnitValueInt_(const char* text, int target);
// parseUnitValue_ to the target unit (negative: the configured unit,
// megabytes when none is set).  The value, or -1.
double parseUnitValueDouble_(const char* text, int target);

// Rewrites the blank-separated words of a value: a whole integer stays, a
// size with a unit letter becomes "%.2f" in the unit for limits (tmp flag
// set: megabytes unless NQX_ENABLE_TMP_UNIT is "Y"; either way megabytes
// when no unit is configured), anything else stays.  Blanks are kept.  A
// heap text the caller frees, or null (no memory, logged).
char* convCustomizedUnitString4Resreq(const char* value, int tmpFlag);
// Rewrites, in a heap resource-requirement text, the values that follow
// tmp, maxtmp, mem, maxmem, swp, swap and maxswp with
// convCustomizedUnitString4Resreq.  *text is replaced (reallocated) by the
// result; on a memory failure it stays as it was (logged).
void convertCusValInResreq(char** text);
