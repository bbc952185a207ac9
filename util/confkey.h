// The key table of the configuration files' sections: the configuration
// layer's section readers fill it (base/roq/conf/confsection.h), and live
// reconfiguration, which stands below that layer, hands such tables to its
// requests.
#pragma once

// One row of a key table.  A table ends with a row whose key is null.
struct confKey {
    const char* key;  // the keyword; compared without regard to case
    char* value;      // own heap copy of the value read, or null
    int position;     // column in the current keyword line, -1 when absent
};
