// Process helpers kept with the socket layer: the daemon's CPU binding,
// picking a field of a colon list (the daemon's CPU list), and signal
// masking.
#pragma once

// Binding the daemon ("roq" or "roq child") to a CPU list is not done on
// this system; always 0.
int setCpuAffinity(const char* role, const char* cpuList);
// The n-th field (from 1) of a ":"-separated list, or with n 0 the whole
// list, as a new string the caller releases with free().  Only the first
// 511 characters of the text count.  Null for a null or empty text, a
// negative n or a field beyond the last (library error 3), or no memory
// (library error 23).
char* getNthColonField_(const char* text, int n);
// Signal masking as the callers ask for it has no effect here: real
// signals are handled by the select wait's self-pipe.  Always 0.
int blockAllSignals_();
int blockSignal_(int sig);
