// The serving layer's test hooks: the rate of the sender proof that tests
// and benches set, and the counts only they read.  They live apart from
// the layer's headers so that those declare only what the daemon uses;
// each is defined beside the state it reads or sets, and compiled in
// always.  The counts are raised where a sender's proof is refused for
// want of a token and where the sockets of a port are asked for: a plain
// increment beside a refusal or a walk of the kernel's socket table, which
// the ping bench measured as costing nothing.
#pragma once

// Each sender's proofs per second and burst (every sender starts again
// with a full bucket); the count of proofs refused for want of a token
// (base/roq/serve/permcheck.h; resetSenderLookups_ puts both back).
void setSenderLookupRate_(double perSec, double burst);
long senderLookupsRefused_();

// How often the sockets of a port were asked for since the last
// resetSenderLookups_.
long senderPortDumps_();
// How often the kernel was asked for the one socket a sender sent from.
long senderSocketLookups_();
