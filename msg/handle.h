// Handles as the socket layer needs them: a socket or pipe descriptor that
// child processes must not inherit, and telling a socket from a pipe.
#pragma once

// Marks *handle close-on-exec so that programs the system starts do not get
// it.  0, or -1 with library error 86 (null pointer or a failing call).
int noInheritHandle_(int* handle);
// 0 only when the descriptor is not a socket (ENOTSOCK); otherwise 1, as
// for a socket or a descriptor that cannot be asked.
int isSocket_(int handle);
