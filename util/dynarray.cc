// The growable array whose bookkeeping hides in front of the data, so a
// caller can index the elements directly.  The header is padded to the
// allocator's alignment so that the elements keep it.
#include "util/dynarray.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

namespace {

struct dynHeader {
    int capacity;  // elements allocated
    int count;     // elements in use
    int elemSize;  // bytes per element
};

const size_t kHeaderSize = (sizeof(dynHeader) + alignof(std::max_align_t) - 1) /
                           alignof(std::max_align_t) * alignof(std::max_align_t);
const int kInitialCapacity = 10;

dynHeader* headerOf(void* data) {
    return reinterpret_cast<dynHeader*>(static_cast<char*>(data) - kHeaderSize);
}

char* elementsOf(dynHeader* h) {
    return reinterpret_cast<char*>(h) + kHeaderSize;
}

// Bytes for a header and capacity elements, or 0 when that overflows.
size_t blockSize(int capacity, int elemSize) {
    size_t cap = static_cast<size_t>(capacity);
    size_t size = static_cast<size_t>(elemSize);
    if (cap != 0 && size > (SIZE_MAX - kHeaderSize) / cap)
        return 0;
    return kHeaderSize + cap * size;
}

// Doubles the capacity when the array is full; false (array unchanged)
// when the larger block cannot be had.
bool growIfFull(void** data) {
    dynHeader* h = headerOf(*data);
    if (h->count < h->capacity)
        return true;
    if (h->capacity > INT32_MAX / 2)
        return false;
    int capacity = h->capacity > 0 ? h->capacity * 2 : kInitialCapacity;
    size_t size = blockSize(capacity, h->elemSize);
    if (size == 0)
        return false;
    void* block = realloc(h, size);
    if (block == nullptr)
        return false;
    h = static_cast<dynHeader*>(block);
    h->capacity = capacity;
    *data = elementsOf(h);
    return true;
}

int insertBytes(void** data, const void* src, int index) {
    if (data == nullptr || *data == nullptr || src == nullptr)
        return -1;
    if (!growIfFull(data))
        return -1;
    dynHeader* h = headerOf(*data);
    if (index < 0 || index > h->count)
        return -1;
    char* elems = elementsOf(h);
    size_t size = static_cast<size_t>(h->elemSize);
    memmove(elems + (static_cast<size_t>(index) + 1) * size,
            elems + static_cast<size_t>(index) * size,
            static_cast<size_t>(h->count - index) * size);
    memcpy(elems + static_cast<size_t>(index) * size, src, size);
    return ++h->count;
}

}  // namespace

void* dynArrayCreate_(int elemSize) {
    if (elemSize < 1)
        return nullptr;
    size_t size = blockSize(kInitialCapacity, elemSize);
    if (size == 0)
        return nullptr;
    auto* h = static_cast<dynHeader*>(calloc(1, size));
    if (h == nullptr)
        return nullptr;
    h->capacity = kInitialCapacity;
    h->count = 0;
    h->elemSize = elemSize;
    return elementsOf(h);
}

int dynArrayCount_(void* data) {
    return data == nullptr ? 0 : headerOf(data)->count;
}

int dynArrayFree_(void* data) {
    if (data != nullptr)
        free(headerOf(data));
    return 0;
}

int dynArrayAppend_(void** data, void* value) {
    if (data == nullptr || *data == nullptr)
        return -1;
    return dynArrayInsertAt_(data, value, headerOf(*data)->count);
}

int dynArrayInsertAt_(void** data, void* value, int index) {
    if (data == nullptr || *data == nullptr)
        return -1;
    // The value's own bytes are copied; a wider element would read past it.
    if (static_cast<size_t>(headerOf(*data)->elemSize) > sizeof value)
        return -1;
    return insertBytes(data, &value, index);
}

int dynArrayInsertFrom_(void** data, const void* src, int index) {
    return insertBytes(data, src, index);
}

int dynArrayAppendFrom_(void** data, const void* src) {
    if (data == nullptr || *data == nullptr)
        return -1;
    return insertBytes(data, src, headerOf(*data)->count);
}

int dynArrayReserve_(void** data) {
    if (data == nullptr || *data == nullptr)
        return -1;
    return growIfFull(data) ? 0 : -1;
}

int dynArrayRemoveAt_(void* data, int index) {
    if (data == nullptr)
        return -1;
    dynHeader* h = headerOf(data);
    if (index < 0 || index >= h->count)
        return -1;
    char* elems = elementsOf(h);
    size_t size = static_cast<size_t>(h->elemSize);
    memmove(elems + static_cast<size_t>(index) * size,
            elems + (static_cast<size_t>(index) + 1) * size,
            static_cast<size_t>(h->count - index - 1) * size);
    return --h->count;
}
