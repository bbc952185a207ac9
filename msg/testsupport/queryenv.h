// The surroundings of the query-call tests: a parameter file naming the
// stand-in daemon's port, a hosts file naming the hosts (the machine has no
// DNS: every other name fails), the configuration environment read from
// them, and the local host's name.
#pragma once

#include <string>

#include "msg/testsupport/fakeroqd.h"
#include "tests/support/testutil.h"

namespace queryenv {

// hosta 127.0.0.1 (the local host and the master), hostb 127.0.0.2,
// hostc 127.0.0.3.
extern const char* const kHostsFile;

class Env {
  public:
    // Writes the files for daemon's port and reads them with initenv_;
    // false (with the reason in *why) when the environment cannot be read.
    bool setUp(const fakeroqd::Daemon& daemon, std::string* why);

  private:
    testutil::TempDir dir_;
};

}  // namespace queryenv
