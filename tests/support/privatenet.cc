// Linked into every test program: the program, and every daemon it starts,
// runs in a network namespace of its own, with nothing but loopback and the
// namespaces the tests make themselves.  Fixtures place hosts at addresses
// such as 10.0.0.100, which the code under test sends datagrams and
// connections to, and a name that neither a test nor a cluster's hosts file
// knows goes to the machine's name server; neither may leave the machine.
// The namespace is made before main, while the program has one thread, so
// that every thread and child it starts is in it.
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/support/testutil.h"

namespace {

const bool gPrivateNetwork = [] {
    // Through a user namespace, an ordinary user's test program would take
    // itself for root; it keeps the machine's network instead.
    if (geteuid() != 0) {
        fprintf(stderr, "test program: not root, so it runs in the machine's own network\n");
        return false;
    }
    std::string why;
    if (!testutil::enterNewNetns(&why)) {
        fprintf(stderr, "test program: cannot make a network namespace of its own: %s\n",
                why.c_str());
        _exit(2);
    }
    return true;
}();

}  // namespace
