// The select scripts' direct evaluator.  Tcl's rules it keeps: an integer
// result beyond 64 bits becomes a big integer, computed with the libtommath
// that Tcl itself uses; an integer and a double compare as doubles when the
// integer converts exactly or the double has a fraction, else exactly as
// integers; integer division rounds towards minus infinity and by zero is an
// error, floating-point division by zero an infinity; && and || give 0 or 1;
// a double's text is never "0", so only the integer 0 is false; a NaN is an
// error; a math function's double result is refused when NaN or when errno
// is set other than ERANGE at zero or infinity (the old-style wrapper clears
// errno before the call).  A leading zero makes an octal literal in Tcl 8.6,
// and a leading zero before an 8 or a 9 makes Tcl's error.
//
// This file holds the numbers both the reading of a literal and the run
// compute with: integers beyond 64 bits and their orders.
#include <tcl.h>
#include <tclTomMath.h>

#include <cmath>
#include <cstdint>
#include <new>

#include "base/roq/place/tclexprpriv.h"

namespace tclfast {

Big::Big() {
    need(mp_init(&m));
}

// The value with no operand waiting.
const Big& settled(const Big& b) {
    if (b.pend != 1 || b.pdiv != 1) {
        Big& w = const_cast<Big&>(b);  // the same value, settled
        if (w.pend != 1)
            mulBy(w.m, w.pend);
        if (w.pdiv != 1)
            floorDivSmall(w.m, w.pdiv);
        w.pend = 1;
        w.pdiv = 1;
    }
    return b;
}

// As wide as the value beside it: a copy of a Value is two whole words, which
// The evaluator's spare operands: a 64-bit integer or a factor as a big one.
mp_int& spare(int k) {
    static Big spares[4];
    return spares[k].m;
}

void mulBy(mp_int& m, uint64_t f) {
    if (f <= MP_MASK) {
        need(mp_mul_d(&m, static_cast<mp_digit>(f), &m));
        return;
    }
    // Into a spare and exchanged: libtommath would allocate a temporary for
    // a product written over its operand.
    mp_int& t = spare(2);
    mp_int& r = spare(3);
    mp_set_ull(&t, f);
    need(mp_mul(&m, &t, &r));
    mp_exch(&m, &r);
}

// m divided by d (one digit) towards minus infinity, in place.
void floorDivSmall(mp_int& m, uint32_t d) {
    const bool neg = m.sign == MP_NEG;
    mp_digit rem = 0;
    need(mp_div_d(&m, static_cast<mp_digit>(d), &m, &rem));
    if (neg && rem != 0)
        need(mp_sub_d(&m, 1, &m));
}

// The nearest double, ties to even; beyond the range of doubles, an
// infinity, as Tcl's conversion gives.  The top 64 bits, with a sticky bit
// for any below them, round as the whole value would.
double bigToDouble(const Big& big) {
    const mp_int& m = settled(big).m;
    const int bits = mp_count_bits(&m);
    if (bits > 1024)
        return m.sign == MP_NEG ? -HUGE_VAL : HUGE_VAL;
    uint64_t top = mp_get_mag_ull(&m);
    if (bits > 64) {
        mp_int& t = spare(2);
        need(mp_div_2d(&m, bits - 64, &t, nullptr));
        top = mp_get_mag_ull(&t) | (mp_cnt_lsb(&m) < bits - 64 ? 1u : 0u);
    }
    const double d = std::ldexp(static_cast<double>(top), bits > 64 ? bits - 64 : 0);
    return m.sign == MP_NEG ? -d : d;
}

int bigOrder(const Big& x, const Big& y) {
    return mp_cmp(&settled(x).m, &settled(y).m);
}

// A big integer against a double, as Tcl orders them: an infinity is beyond
// it, a double within the 64-bit range is nearer zero (the sign decides),
// and any other double is an integer, compared exactly.
int bigDoubleOrder(const Big& x, double d) {
    const double two63 = 9223372036854775808.0;
    if (std::isinf(d))
        return d > 0 ? -1 : 1;
    if (d < two63 && d > -two63)
        return x.m.sign == MP_NEG ? -1 : 1;
    mp_int t;
    if (Tcl_InitBignumFromDouble(nullptr, d, &t) != TCL_OK)
        throw std::bad_alloc();
    const int o = mp_cmp(&settled(x).m, &t);
    mp_clear(&t);
    return o;
}

// Tcl's integer results in 64 bits when they fit; else a big one.
Value normal(Big& b) {
    // Waiting operands change the value by less than 2^28 either way: at five
    // digits (beyond 112 bits) it is beyond 64 bits whatever they are.
    if (b.m.used <= 4 && settled(b).m.used <= 3 && mp_count_bits(&b.m) <= 64) {
        const uint64_t u = mp_get_mag_ull(&b.m);
        if (b.m.sign != MP_NEG && u <= static_cast<uint64_t>(INT64_MAX))
            return intValue(static_cast<int64_t>(u));
        if (b.m.sign == MP_NEG && u <= static_cast<uint64_t>(INT64_MAX) + 1)
            return intValue(static_cast<int64_t>(0 - u));
    }
    return bigValue(&b);
}

// An integer operand as a big integer (spare k when it is a plain one).
const mp_int& asBig(const Value& v, int k) {
    if (v.kind == Kind::Big)
        return settled(*v.b).m;
    mp_int& t = spare(k);
    mp_set_ll(&t, v.i);
    return t;
}

// The constant Tcl reads from a glued word's text, as the compiler reads
}  // namespace tclfast
