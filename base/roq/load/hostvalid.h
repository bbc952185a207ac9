// The static host information exchange with the master as far as other
// parts call it: the master's judgement of an unknown requester and the host's
// configuration information.
//
// Main thread only.
#pragma once

#include <sys/socket.h>

// The master's reply code for the host at the address (1 known), 11 when
// the address gives no name, -1 when the master cannot be asked.
int validateHostbyAddr(const struct sockaddr* addr, int value);
// Sends the local host's configuration information to the master at addr
// (update mode, tcp 1 by TCP).
void sndConfInfo(const struct sockaddr* addr, int updateMode, int tcp);

// Tests only: the answer validateHostbyAddr gives (initially -1).
void setValidateHostAnswer_(int answer);
