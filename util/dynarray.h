// The growable array.  The caller holds a pointer to the first element; the
// bookkeeping (capacity, count, element size) sits in the same allocation
// just in front of it.  Operations that may move the array take the address
// of the caller's pointer and update it.  A growth that cannot be allocated
// makes the adding operation return -1 and leaves the array as it was.
//
// Thread-safety: none; one thread at a time.
#pragma once

// A new array of capacity 10 and count 0; null when out of memory or for an
// element size below 1.
void* dynArrayCreate_(int elemSize);
int dynArrayCount_(void* data);  // 0 for a null array
int dynArrayFree_(void* data);   // frees the whole allocation; 0
// Copies the first element-size bytes of the pointer-sized value behind the
// last element.  REQUIRES: element size <= sizeof(void*) (else -1).
// The new count or -1.
int dynArrayAppend_(void** data, void* value);
// The same at the index (0..count); later elements move up.  -1 for an
// index out of range (the array may still have grown).
int dynArrayInsertAt_(void** data, void* value, int index);
// As dynArrayInsertAt_, copying element-size bytes from src.
int dynArrayInsertFrom_(void** data, const void* src, int index);
int dynArrayAppendFrom_(void** data, const void* src);
// Grows when full; 0, or -1 when the growth cannot be allocated.
int dynArrayReserve_(void** data);
// Removes the element at the index (0..count-1); the new count or -1.
int dynArrayRemoveAt_(void* data, int index);
