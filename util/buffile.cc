// Buffered input files: a file read in blocks with a start offset and an
// optional limit on the bytes consumed, so that a reader can take words,
// bytes and logical lines from one region of a file (the VM provisioning
// module's event log is replayed this way).
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>

#include "util/confread.h"
#include "util/confscan.h"
#include "util/errors.h"

namespace {

const int kDefaultBlock = 32768;
const int kLineStart = 4352;
const int kLineStep = 512;

struct BufFileSource {
    bufFile* file;
    int get() { return bufFileGetc_(file); }
};

}  // namespace

bufFile* openBufFile_(const char* path, const char* mode, int bufferSize, int startOffset,
                      int byteLimit) {
    if (path == nullptr || mode == nullptr || bufferSize < 0)
        return nullptr;
    auto* f = static_cast<bufFile*>(calloc(1, sizeof(bufFile)));
    if (f == nullptr)
        return nullptr;
    f->bufferSize = bufferSize == 0 ? kDefaultBlock : bufferSize;
    f->startOffset = startOffset;
    f->byteLimit = byteLimit;
    f->path = strdup(path);
    f->buffer = static_cast<char*>(malloc(static_cast<size_t>(f->bufferSize)));
    f->stream = f->path && f->buffer ? fopen(path, mode) : nullptr;
    if (f->stream != nullptr && startOffset > 0 &&
        lseek(fileno(f->stream), startOffset, SEEK_SET) < 0) {
        fclose(f->stream);
        f->stream = nullptr;
    }
    if (f->stream == nullptr) {
        closeBufFile_(f);
        return nullptr;
    }
    return f;
}

void closeBufFile_(bufFile* file) {
    if (file == nullptr)
        return;
    if (file->stream)
        fclose(file->stream);
    free(file->path);
    free(file->buffer);
    free(file->line);
    free(file);
}

int bufFileGetc_(bufFile* file) {
    if (file == nullptr || file->stream == nullptr)
        return -1;
    if (file->byteLimit > 0 && file->consumed >= file->byteLimit)
        return -2;
    if (file->position >= file->length) {
        ssize_t n;
        do {
            n = read(fileno(file->stream), file->buffer, static_cast<size_t>(file->bufferSize));
        } while (n < 0 && errno == EINTR);
        file->position = 0;
        file->length = n > 0 ? static_cast<int>(n) : 0;
        if (n <= 0)
            return -1;
    }
    file->consumed++;
    return static_cast<unsigned char>(file->buffer[file->position++]);
}

char* bufFileReadWord_(bufFile* file, char* buffer, int size, int* lineCount, int* endFlag) {
    if (file == nullptr || buffer == nullptr || size < 2 || endFlag == nullptr)
        return nullptr;
    auto wordEnd = [](int c) { return c == ' ' || c == '\t' || c == '\n'; };
    int c;
    while ((c = bufFileGetc_(file)) >= 0 && wordEnd(c))
        if (c == '\n' && lineCount)
            (*lineCount)++;
    if (c < 0) {
        if (c == -1)
            *endFlag = 1;
        return nullptr;
    }
    int n = 0;
    while (c >= 0 && !wordEnd(c)) {
        buffer[n++] = static_cast<char>(c);
        if (n == size - 1)
            break;
        c = bufFileGetc_(file);
    }
    if (c == '\n' && lineCount)
        (*lineCount)++;
    buffer[n] = '\0';
    return buffer;
}

int bufFileRead_(bufFile* file, char* buffer, int count, int* lineCount, int* endFlag) {
    if (file == nullptr || buffer == nullptr || count <= 0 || endFlag == nullptr)
        return -1;
    int n = 0;
    int c = 0;
    while (n < count && (c = bufFileGetc_(file)) >= 0) {
        buffer[n++] = static_cast<char>(c);
        if (c == '\n' && lineCount)
            (*lineCount)++;
    }
    if (n == 0 && c == -1)
        *endFlag = 1;
    return n;
}

char* readStreamLine_(bufFile* file, int* lineCount, int commentFlag, int* endFlag) {
    nqerrno = NQE_NO_ERR;
    if (file == nullptr)
        return nullptr;
    std::string line;
    try {
        line.reserve(kLineStart);
    } catch (const std::bad_alloc&) {
        nqerrno = NQE_NO_MEM;
        return nullptr;
    }
    BufFileSource src{file};
    confscan::LineEnd end =
        confscan::readLogicalLine(src, lineCount, commentFlag != 0, true, line, nullptr);
    if (!end.gotLine) {
        if (!end.atLimit && endFlag)
            *endFlag = 1;
        return nullptr;
    }
    // The record's own line buffer, grown in steps as the lines need.
    int need = static_cast<int>(line.size()) + 1;
    if (file->line == nullptr || file->lineSize < need) {
        int size = file->lineSize > 0 ? file->lineSize : kLineStart;
        while (size < need)
            size += kLineStep;
        auto* grown = static_cast<char*>(realloc(file->line, static_cast<size_t>(size)));
        if (grown == nullptr) {
            nqerrno = NQE_NO_MEM;
            return nullptr;
        }
        file->line = grown;
        file->lineSize = size;
    }
    memcpy(file->line, line.c_str(), static_cast<size_t>(need));
    return file->line;
}
