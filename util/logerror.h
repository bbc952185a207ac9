// The last error the logger took, for what a fatal exit tells the service
// manager.
#pragma once

#include <string>

// The text of the last message logged at LOG_ERR or worse (whatever the
// mask), "" before any.
std::string lastLogError_();
