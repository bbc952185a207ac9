// Line readers: logical lines with continuations, comments and quotes from
// files and in-memory texts, the joining of continuation lines, and the
// "#include" rules of the shared and cluster files.
#include <fcntl.h>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <new>
#include <string>

#include "util/confread.h"
#include "util/confscan.h"
#include "util/errors.h"
#include "util/logger.h"
#include "util/strutil.h"

using confscan::isBlank;

namespace {

const size_t kLineStart = 4352;  // first size of a line buffer

// A file read by one thread at a time: the stream's lock would be taken for
// every character.
struct FileSource {
    FILE* file;
    int get() {
        int c = getc_unlocked(file);
        return c == EOF ? confscan::kEnd : c;
    }
};

// An in-memory text: its terminator and a byte 0xFF are the end of file.
struct TextSource {
    char** cursor;
    int get() {
        unsigned char c = static_cast<unsigned char>(**cursor);
        if (c == '\0' || c == 0xFF)
            return confscan::kEnd;
        (*cursor)++;
        return c;
    }
};

// The one static block buffer of readLineContBuffered_ and bufferedGetc_.
struct BlockBuffer {
    FILE* file = nullptr;
    char data[32768];
    ssize_t position = 0;
    ssize_t length = 0;
};
BlockBuffer block;

struct BlockSource {
    FILE* file;
    int get() { return bufferedGetc_(file); }
};

bool reserve(std::string& s) {
    try {
        s.reserve(kLineStart);
        return true;
    } catch (const std::bad_alloc&) {
        nqerrno = NQE_NO_MEM;
        return false;
    }
}

bool holdsNonSpace(const char* line) {
    for (const char* p = line; *p; p++)
        if (*p != ' ')
            return true;
    return false;
}

}  // namespace

int skipByteOrderMark_(FILE* file) {
    static const unsigned char kMark[] = {0xEF, 0xBB, 0xBF};
    if (file == nullptr || ftello(file) != 0)
        return 0;
    // Looked at without moving: a file with none is read from its start,
    // through the stream or its descriptor alike.
    unsigned char head[sizeof kMark];
    if (pread(fileno(file), head, sizeof head, 0) != static_cast<ssize_t>(sizeof head) ||
        memcmp(head, kMark, sizeof kMark) != 0)
        return 0;
    return fseeko(file, sizeof kMark, SEEK_SET) == 0 ? 1 : 0;
}

size_t linesLeft_(FILE* file) {
    const off_t at = file != nullptr ? ftello(file) : -1;
    if (at < 0)
        return 0;
    size_t lines = 0;
    char buf[65536];
    for (size_t n; (n = fread(buf, 1, sizeof buf, file)) > 0;)
        for (const char* p = buf;
             (p = static_cast<const char*>(memchr(p, '\n', buf + n - p))) != nullptr; p++)
            lines++;
    clearerr(file);
    fseeko(file, at, SEEK_SET);
    return lines + 1;
}

char* readLineCont_(FILE* file, int* lineCount, int commentFlag, char** rawLine, int raw) {
    static std::string cooked, rawText;
    nqerrno = NQE_NO_ERR;
    if (file == nullptr)
        return nullptr;
    if (lineCount != nullptr && *lineCount == 0)
        (void)skipByteOrderMark_(file);
    if (!reserve(cooked) || (raw && !reserve(rawText)))
        return nullptr;
    FileSource src{file};
    bool wantRaw = raw && rawLine != nullptr;
    confscan::LineEnd end = confscan::readLogicalLine(src, lineCount, commentFlag != 0, true,
                                                      cooked, wantRaw ? &rawText : nullptr);
    if (!end.gotLine)
        return nullptr;
    if (wantRaw)
        *rawLine = rawText.data();
    return cooked.data();
}

char* readConfLine_(FILE* file, int* lineCount, int commentFlag) {
    return readLineCont_(file, lineCount, commentFlag, nullptr, 0);
}

char* readNonBlankLine_(FILE* file, int* lineCount, int commentFlag) {
    while (char* line = readLineCont_(file, lineCount, commentFlag, nullptr, 0))
        if (holdsNonSpace(line))
            return line;
    return nullptr;
}

char* readFirstNonBlankLine_(FILE* file, int commentFlag) {
    int ownCount = 0;
    char* line = readLineCont_(file, &ownCount, commentFlag, nullptr, 0);
    if (line != nullptr && !holdsNonSpace(line))
        line = readNonBlankLine_(file, &ownCount, commentFlag);
    return line;
}

char* readLineContStr_(char** cursor, int* lineCount, int commentFlag) {
    static std::string line;
    nqerrno = NQE_NO_ERR;
    if (cursor == nullptr || *cursor == nullptr)
        return nullptr;
    if (!reserve(line))
        return nullptr;
    TextSource src{cursor};
    if (!confscan::readLogicalLine(src, lineCount, commentFlag != 0, false, line, nullptr).gotLine)
        return nullptr;
    return line.data();
}

char* readNonBlankLineStr_(char** cursor, int* lineCount, int commentFlag) {
    while (char* line = readLineContStr_(cursor, lineCount, commentFlag))
        if (holdsNonSpace(line))
            return line;
    return nullptr;
}

int bufferedGetc_(FILE* file) {
    if (file == nullptr)
        return -1;
    if (block.file != file) {
        block.file = file;
        block.position = block.length = 0;
    }
    if (block.position >= block.length) {
        ssize_t n;
        do {
            n = read(fileno(file), block.data, sizeof block.data);
        } while (n < 0 && errno == EINTR);
        block.position = 0;
        block.length = n > 0 ? n : 0;
        if (n <= 0) {
            block.file = nullptr;  // the next file starts afresh
            return -1;
        }
    }
    return static_cast<unsigned char>(block.data[block.position++]);
}

char* readLineContBuffered_(FILE* file, int* lineCount, int commentFlag) {
    static std::string line;
    nqerrno = NQE_NO_ERR;
    if (file == nullptr)
        return nullptr;
    if (!reserve(line))
        return nullptr;
    BlockSource src{file};
    // The same end rules as an in-memory text: 0xFF ends the file.
    struct {
        BlockSource* inner;
        int get() {
            int c = inner->get();
            return c == 0xFF ? confscan::kEnd : c;
        }
    } textLike{&src};
    if (!confscan::readLogicalLine(textLike, lineCount, commentFlag != 0, false, line, nullptr)
             .gotLine)
        return nullptr;
    return line.data();
}

char* joinContLines_(const char* line, FILE* file, int* lineCount) {
    static std::string joined;
    try {
        joined.reserve(4096);
        joined.assign(line ? line : "");
        for (;;) {
            char* slash = const_cast<char*>(confscan::findContinuation(joined.data()));
            if (slash == nullptr)
                break;
            char* next = readNonBlankLine_(file, lineCount, 0);
            if (next == nullptr)
                break;
            joined.resize(static_cast<size_t>(slash - joined.data()));
            joined += ' ';
            joined += next;
        }
    } catch (const std::bad_alloc&) {
        nqerrno = NQE_NO_MEM;
    }
    return joined.data();
}

char* getNextLineFilterInclude(FILE* file, int* lineCount, void* /*unused*/, const char* fileName,
                               int* inInclude, int* includeRefused) {
    static const char fname[] = "getNextLineFilterInclude()";
    for (;;) {
        char* line = readLineCont_(file, lineCount, 0, nullptr, 0);
        if (line == nullptr)
            return nullptr;
        if (!holdsNonSpace(line)) {
            line = readNonBlankLine_(file, lineCount, 0);
            if (line == nullptr)
                return nullptr;
        }
        char* p = joinContLines_(line, file, lineCount);
        while (isBlank(static_cast<unsigned char>(*p)))
            p++;
        if (*p == '\0')
            continue;
        if (*p != '#') {
            if (char* hash = mbStrchr_(p, '#'))
                *hash = '\0';
            return p;
        }
        size_t wordLen = 0;
        while (p[wordLen] && !isBlank(static_cast<unsigned char>(p[wordLen])))
            wordLen++;
        if (wordLen != 8 || strncasecmp(p, "#include", 8) != 0)
            continue;  // a comment
        int line_no = lineCount ? *lineCount : 0;
        if (inInclude && *inInclude == 1)
            nq_logmsg(LOG_ERR,
                      "%s: %s around line %d: Cannot use #include syntax in a file that is "
                      "already included in configuration. #include line ignored.",
                      fname, fileName, line_no);
        else
            nq_logmsg(LOG_ERR,
                      "%s: %s around line %d: All configuration #include lines must come before "
                      "any sections in the configuration file. #include line ignored.",
                      fname, fileName, line_no);
        if (includeRefused)
            *includeRefused = 1;
    }
}

int getIncludeFileName(char** cursor, char* path, const char* fileName, int lineNum) {
    static const char fname[] = "getIncludeFileName()";
    static const char quotesMsg[] =
        "%s: %s around line %d: File path must be enclosed by double quotes. #include line "
        "ignored.";
    char* p = (cursor && *cursor) ? *cursor : const_cast<char*>("");
    while (isBlank(static_cast<unsigned char>(*p)))
        p++;
    if (*p == '\0') {
        nq_logmsg(LOG_ERR,
                  "%s: %s around line %d: There is nothing after #include. Specify a valid "
                  "absolute file path enclosed by double quotes. #include line ignored.",
                  fname, fileName, lineNum);
        return 0;
    }
    if (*p != '"') {
        nq_logmsg(LOG_ERR, quotesMsg, fname, fileName, lineNum);
        return 0;
    }
    if (endsWithContinuation_(p)) {
        nq_logmsg(LOG_ERR,
                  "%s: %s around line %d: Include file path cannot contain a line feed "
                  "character (\"\\\"). #include line ignored.",
                  fname, fileName, lineNum);
        return 0;
    }
    char* end = mbStrchr_(p, '#');
    if (end == nullptr)
        end = p + strlen(p);
    while (end > p && isBlank(static_cast<unsigned char>(end[-1])))
        end--;
    char* closing = end - 1;
    if (closing <= p || *closing != '"') {
        nq_logmsg(LOG_ERR, quotesMsg, fname, fileName, lineNum);
        return 0;
    }
    size_t len = static_cast<size_t>(closing - p - 1);
    if (len > 4095) {
        nq_logmsg(LOG_ERR,
                  "%s: %s(%d): The file path cannot be longer that 4096 characters. #include "
                  "line ignored.",
                  fname, fileName, lineNum);
        return 0;
    }
    memcpy(path, p + 1, len);
    path[len] = '\0';
    if (cursor)
        *cursor = closing + 1;
    return 1;
}

int checkFilePathAndPermission(const char* fileName, const char* path, int lineNum) {
    static const char fname[] = "checkFilePathAndPermission()";
    if (path == nullptr || *path == '\0') {
        nq_logmsg(LOG_ERR,
                  "%s: %s around line %d: You must specify a valid absolute file path enclosed "
                  "by double quotes. #include line ignored.",
                  fname, fileName, lineNum);
        return -1;
    }
    struct stat st;
    if (isRelativePath_(path) || stat(path, &st) != 0) {
        nq_logmsg(LOG_ERR,
                  "%s: %s around line %d: File path <%s> is not valid or does not exist. "
                  "Specify a valid absolute file path enclosed by double quotes. #include line "
                  "ignored.",
                  fname, fileName, lineNum, path);
        return -1;
    }
    return 0;
}
