// The singly linked list.  Allocation failures leave the list as it was.
#include "util/slist.h"

#include <cstdlib>

namespace {

sListNode* newNode(void* datum) {
    auto* node = static_cast<sListNode*>(calloc(1, sizeof(sListNode)));
    if (node != nullptr)
        node->datum = datum;
    return node;
}

}  // namespace

sList* slistCreate() {
    return static_cast<sList*>(calloc(1, sizeof(sList)));
}

int slistPush(sList* list, void* datum) {
    if (list == nullptr)
        return -1;
    sListNode* node = newNode(datum);
    if (node == nullptr)
        return -1;
    node->next = list->first;
    list->first = node;
    list->count++;
    return 0;
}

int slistPrepend(sList* list, void* datum) {
    return slistPush(list, datum);
}

int slistAppend(sList* list, void* datum) {
    if (list == nullptr)
        return -1;
    sListNode* node = newNode(datum);
    if (node == nullptr)
        return -1;
    sListNode** link = &list->first;
    while (*link != nullptr)
        link = &(*link)->next;
    *link = node;
    list->count++;
    return 0;
}

int slistInsertSorted(sList* list, void* datum, int (*compare)(void*, void*)) {
    if (list == nullptr || compare == nullptr)
        return -1;
    sListNode* node = newNode(datum);
    if (node == nullptr)
        return -1;
    sListNode** link = &list->first;
    while (*link != nullptr && compare(datum, (*link)->datum) <= 0)
        link = &(*link)->next;
    node->next = *link;
    *link = node;
    list->count++;
    return 0;
}

void* slistPop(sList* list) {
    if (list == nullptr || list->first == nullptr)
        return nullptr;
    sListNode* node = list->first;
    list->first = node->next;
    list->count--;
    void* datum = node->datum;
    free(node);
    return datum;
}

void* slistPopBack(sList* list) {
    if (list == nullptr || list->first == nullptr)
        return nullptr;
    sListNode** link = &list->first;
    while ((*link)->next != nullptr)
        link = &(*link)->next;
    sListNode* node = *link;
    *link = nullptr;
    list->count--;
    void* datum = node->datum;
    free(node);
    return datum;
}

void* slistFirst(sList* list) {
    return list == nullptr || list->first == nullptr ? nullptr : list->first->datum;
}

void* slistRemove(sList* list, void* datum) {
    if (list == nullptr)
        return nullptr;
    for (sListNode** link = &list->first; *link != nullptr; link = &(*link)->next) {
        if ((*link)->datum != datum)
            continue;
        sListNode* node = *link;
        *link = node->next;
        list->count--;
        free(node);
        return datum;
    }
    return nullptr;
}

void* slistFind(sList* list, void* datum) {
    if (list == nullptr)
        return nullptr;
    for (sListNode* node = list->first; node != nullptr; node = node->next)
        if (node->datum == datum)
            return datum;
    return nullptr;
}

void slistIterInit(sList* list, sListNode** cursor) {
    if (cursor != nullptr)
        *cursor = list ? list->first : nullptr;
}

void* slistIterNext(sListNode** cursor) {
    if (cursor == nullptr || *cursor == nullptr)
        return nullptr;
    void* datum = (*cursor)->datum;
    *cursor = (*cursor)->next;
    return datum;
}

namespace {

void destroy(sList* list, bool withData, void (*freeFn)(void*)) {
    if (list == nullptr)
        return;
    for (sListNode* node = list->first; node != nullptr;) {
        sListNode* next = node->next;
        if (withData && node->datum != nullptr)
            (freeFn ? freeFn : free)(node->datum);
        free(node);
        node = next;
    }
    free(list);
}

}  // namespace

void slistDestroy(sList* list) {
    destroy(list, false, nullptr);
}

void slistDestroyWithData(sList* list, void (*freeFn)(void*)) {
    destroy(list, true, freeFn);
}
