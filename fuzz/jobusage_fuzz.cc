// The usage message a job's control connection sends, the text form of a
// usage record and a job's name record: what another process hands us.
#include <cstdlib>
#include <string>

#include "fuzz/fuzzsupport.h"
#include "nt/cntlpipe.h"
#include "nt/vopinfo.h"
#include "platform/job.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    jRusage ru;
    if (setBufToJRusage(text.data(), static_cast<int>(size), &ru) == 0) {
        std::string again(static_cast<size_t>(jRusageMsgSize_(&ru)), '\0');
        (void)setJRusageToBuf(&ru, &again[0], static_cast<int>(again.size()));
        free(ru.pidInfo);
        free(ru.pgid);
    }
    procRusage pr;
    clearProcRusage_(&pr);
    int used = 0;
    (void)scanProcRusage_(text.c_str(), &pr, &used);
    unixRusage ur;
    procToUnixRusage_(&pr, &ur);
    fuzz::writeFile("NQXJob1", text);
    (void)pfJobRecordRead(fuzz::privateDir().c_str(), "NQXJob1");
    return 0;
}
