// The password service: the thread that serves stored passwords to the
// local programs over the service's pipe.
#pragma once

// The body of the password-service thread (any argument); started once at
// the end of start-up.
void* passwdThrd(void* arg);
