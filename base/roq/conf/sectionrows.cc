// One loop over the value rows of a vertical section, so that every section
// reader reports a bad row, and finds the End line, the same way; the
// readers keep only what a row means to them.
#include "base/roq/conf/sectionrows.h"

#include "base/roq/conf/confsection.h"
#include "base/roq/conf/keytable.h"
#include "util/confread.h"
#include "util/logger.h"

char* nextSectionLine(FILE* fp, int* lineNum, const char* fname, int inInclude) {
    int refused = 0;
    char* line = getNextLineFilterInclude(fp, lineNum, nullptr, fname, &inInclude, &refused);
    if (refused)
        confCheckResult = -2;
    return line;
}

void refuseSection(const sectionAt& at, const char* format) {
    nq_logmsg(LOG_ERR, format, at.reader, at.fname, *at.lineNum);
    doSkipSection(at.fp, at.lineNum, at.fname, at.section);
    confCheckResult = -2;
}

sectionRowsEnd readSectionRows(const sectionAt& at, confKey* keys, const char* mismatch,
                               const std::function<char*()>& next,
                               const std::function<sectionRowNext()>& row) {
    sectionRowsEnd end = SECTION_ROWS_EOF;
    for (char* line; (line = next()) != nullptr;) {
        if (atSectionEnd(line, at.fname, at.lineNum, at.section)) {
            end = SECTION_ROWS_END;
            break;
        }
        if (fillColumnValues(keys, line) < 0) {
            nq_logmsg(LOG_ERR, mismatch, at.reader, at.fname, *at.lineNum);
            confCheckResult = -2;
            continue;
        }
        sectionRowNext verdict = row();
        freeKeyListValues(keys);
        if (verdict == SECTION_ROW_STOP) {
            end = SECTION_ROWS_STOPPED;
            break;
        }
    }
    freeKeyListValues(keys);
    return end;
}
