// The client side of requests to a daemon: the channels a program keeps
// open towards the daemons it asks (local, master, any named host, TCP).
#pragma once

// Sets the four kept channel numbers to -1 without closing anything; the
// channel layer calls it after it has closed every channel.
void resetRoqChans_();
