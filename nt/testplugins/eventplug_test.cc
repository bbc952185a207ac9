// A test double of an event plug-in.  The argument text is
// "name|mode|file": mode "ok", "noname", "nocb" or "fail"; every call the
// host makes is appended to the file as one line.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "nt/eventpost.h"

namespace {

std::string pluginName;
std::string outFile;

void note(const std::string& line) {
    FILE* f = fopen(outFile.c_str(), "a");
    if (f == nullptr)
        return;
    fprintf(f, "%s\n", line.c_str());
    fclose(f);
}

void onEvent(const char* source, int id, const char* typeName, int level, int argc, char** argv) {
    std::string line = "event " + pluginName + " " + source + " " + std::to_string(id) + " " +
                       typeName + " " + std::to_string(level) + " " + std::to_string(argc);
    for (int i = 0; i < argc; i++)
        line += std::string(" ") + argv[i];
    note(line);
}

void onFinish() {
    note("fini " + pluginName);
}

}  // namespace

extern "C" int event_plugin_initialize(eventHostServices* host, const char* args,
                                       eventPluginOps* ops) {
    std::string text = args != nullptr ? args : "";
    size_t a = text.find('|'), b = text.find('|', a + 1);
    pluginName = text.substr(0, a);
    std::string mode = text.substr(a + 1, b - a - 1);
    outFile = text.substr(b + 1);
    if (mode == "fail")
        return 1;
    const char* level = nullptr;
    host->levelName(EV_LEVEL_INFORMATION, &level);
    note("init " + pluginName + " " + (level != nullptr ? level : "?"));
    if (mode != "noname")
        ops->name = host->strDup(pluginName.c_str());
    if (mode != "nocb")
        ops->callback = onEvent;
    ops->finalizer = onFinish;
    return 0;
}
