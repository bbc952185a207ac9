// The roq daemon's C entry point: everything happens in programEntry, which
// chooses between the console program and the service ("-S").
#include "base/roq/core/service.h"

int main(int argc, char** argv) {
    return programEntry(argc, argv);
}
