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
        for (const std::string& line : lines()) {
            int level = 0;
            std::string message;
            out.push_back(split(line, &level, &message) ? message : line);
        }
        return out;
    }
    // The messages at level or more severe (a smaller level number).
    std::vector<std::string> messagesUpTo(int level) const {
        std::vector<std::string> out;
        for (const std::string& line : lines()) {
            int at = 0;
            std::string message;
            if (split(line, &at, &message) && at <= level)
                out.push_back(message);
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
    // How many messages contain text.
    int count(const std::string& text) const {
        int n = 0;
        for (const std::string& m : messages())
            n += m.find(text) != std::string::npos;
        return n;
    }
    // The level field of the first line containing text, or -1.
    int levelOf(const std::string& text) const {
        for (const std::string& line : lines()) {
            int level = 0;
            std::string message;
            if (split(line, &level, &message) && message.find(text) != std::string::npos)
                return level;
        }
        return -1;
    }

  private:
    std::vector<std::string> lines() const {
        return exists(path()) ? readLines(path()) : std::vector<std::string>();
    }
    // The level field and the message of a log line; false when the line
    // has no "<level> 3.4.0 " field.
    static bool split(const std::string& line, int* level, std::string* message) {
        size_t at = line.find(" 3.4.0 ");
        size_t sp =
            at == std::string::npos || at == 0 ? std::string::npos : line.rfind(' ', at - 1);
        if (sp == std::string::npos)
            return false;
        *level = std::stoi(line.substr(sp + 1, at - sp - 1));
        *message = line.substr(at + 7);
        return true;
    }

    EnvVar host_{"VIRTUAL_HOSTNAME", "h1"};
    TempDir dir_;
};

}  // namespace testutil
