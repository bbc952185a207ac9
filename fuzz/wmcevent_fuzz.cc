// The provisioning module's event log as its two readers take it: the
// stream reader of start-up and of the snapshot (_wmc_get_event_record_ex),
// and the buffered reader of the replay (_wmc_get_event_record_by_handler).
// Every record read must write out and read back as the same line.
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "fuzz/fuzzsupport.h"
#include "util/confread.h"
#include "wmc/eventrec.h"
#include "wmc/wmc.h"

namespace {

void quiet(int, const char*, va_list) {}

// The record's line as the writer makes it.
std::string lineOf(const eventRec* rec) {
    char* buf = nullptr;
    size_t len = 0;
    FILE* out = open_memstream(&buf, &len);
    if (out == nullptr)
        abort();
    if (_wmc_puteventrec(out, rec) != 0)
        abort();
    fclose(out);
    std::string line(buf, len);
    free(buf);
    return line;
}

// What the writer made reads back into a record that writes the same line.
void writesBack(const eventRec* rec) {
    const std::string line = lineOf(rec);
    FILE* in = fmemopen(const_cast<char*>(line.data()), line.size(), "r");
    if (in == nullptr)
        abort();
    int lines = 0;
    eventRec* again = _wmc_get_event_record_ex(in, &lines);
    fclose(in);
    if (again == nullptr || lineOf(again) != line)
        abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    _gparams.log_handler = quiet;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path =
        fuzz::writeFile("vr.events", std::string(reinterpret_cast<const char*>(data), size));

    FILE* f = fopen(path.c_str(), "r");
    if (f == nullptr)
        abort();
    int lines = 0;
    for (;;) {
        eventRec* rec = _wmc_get_event_record_ex(f, &lines);
        if (rec != nullptr) {
            // The reader's record buffer is replaced by the next read.
            eventRec copy = *rec;
            copy.body.tmpl.members = nullptr;
            if (rec->type == EVENT_TEMPLATE && rec->body.tmpl.nMembers > 0) {
                const size_t bytes = sizeof *rec->body.tmpl.members * rec->body.tmpl.nMembers;
                copy.body.tmpl.members = static_cast<char(*)[EV_NAME + 1]>(malloc(bytes));
                memcpy(copy.body.tmpl.members, rec->body.tmpl.members, bytes);
            }
            writesBack(&copy);
            wmc_free_event_body(&copy);
        } else if (feof(f) || ferror(f)) {
            break;
        }
    }
    fclose(f);
    wmcEventRecReset_();

    bufFile* file = openBufFile_(path.c_str(), "r", 0, 0, 0);
    if (file == nullptr)
        abort();
    lines = 0;
    for (;;) {
        eventRec* rec = nullptr;
        const int rc = _wmc_get_event_record_by_handler(file, &lines, &rec);
        if (rc == 2)
            break;
        if (rc == 0)
            wmc_free_event_record(rec);
    }
    closeBufFile_(file);
    return 0;
}
