// Tests only: the log of the test process in a fresh directory, read back
// as the message part of each line.
#pragma once

#include <string>
#include <vector>

#include "tests/support/testutil.h"
#include "util/logger.h"

namespace testutil {

class LogCapture {
  public:
    explicit LogCapture(const char* mask = "LOG_DEBUG3") {
        nq_openlog("roq", dir_.path().c_str(), 0, mask);
    }
    std::string path() const { return dir_.file("roq.log.h1.txt"); }
    // The messages logged so far (the text after "<level> 3.4.0 ").
    std::vector<std::string> messages() const {
        std::vector<std::string> out;
        if (!exists(path()))
            return out;
        for (const std::string& line : readLines(path())) {
            size_t at = line.find(" 3.4.0 ");
            out.push_back(at == std::string::npos ? line : line.substr(at + 7));
        }
        return out;
    }
    // 1 when some message contains text.
    bool has(const std::string& text) const {
        for (const std::string& m : messages())
            if (m.find(text) != std::string::npos)
                return true;
        return false;
    }
    // The level field of the first line containing text, or -1.
    int levelOf(const std::string& text) const {
        if (!exists(path()))
            return -1;
        for (const std::string& line : readLines(path())) {
            size_t at = line.find(" 3.4.0 ");
            if (at == std::string::npos || line.find(text, at) == std::string::npos)
                continue;
            size_t sp = line.rfind(' ', at - 1);
            return std::stoi(line.substr(sp + 1, at - sp - 1));
        }
        return -1;
    }

  private:
    EnvVar host_{"VIRTUAL_HOSTNAME", "h1"};
    TempDir dir_;
};

}  // namespace testutil
