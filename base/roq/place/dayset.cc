// Day sets and their node pool.
#include "base/roq/place/dayset.h"

#include <climits>
#include <cstdlib>

#include "base/roq/place/testhooks.h"

namespace {

struct DayPool {
    dayNode* free = nullptr;
    int size = 0;
};
DayPool pool;

// Unlinks node (whose predecessor is prev, or none) from *head and pools it;
// returns the node after it.
dayNode* dropNode(dayNode** head, dayNode* prev, dayNode* node) {
    dayNode* next = node->next;
    if (prev != nullptr)
        prev->next = next;
    else
        *head = next;
    node->next = nullptr;
    releaseDays(node);
    return next;
}

}  // namespace

dayNode* newDayNode(int value) {
    dayNode* node = pool.free;
    if (node != nullptr) {
        pool.free = node->next;
        pool.size--;
    } else {
        node = static_cast<dayNode*>(calloc(1, sizeof(dayNode)));
        if (node == nullptr)
            return nullptr;
    }
    node->value = value;
    node->next = nullptr;
    return node;
}

void releaseDays(dayNode* set) {
    if (set == nullptr)
        return;
    dayNode* last = set;
    int n = 1;
    for (; last->next != nullptr; last = last->next)
        n++;
    last->next = pool.free;
    pool.free = set;
    pool.size += n;
}

void freeDayPool() {
    while (pool.free != nullptr) {
        dayNode* next = pool.free->next;
        free(pool.free);
        pool.free = next;
    }
    pool.size = 0;
}

int dayPoolSize_() {
    return pool.size;
}

int dayCount(const dayNode* set) {
    int n = 0;
    for (; set != nullptr; set = set->next)
        n++;
    return n;
}

int nthDay(int n, const dayNode* set) {
    if (n < 1)
        return 0;
    for (int i = 1; set != nullptr; set = set->next, i++)
        if (i == n)
            return set->value;
    return 0;
}

int daysEqual(const dayNode* x, const dayNode* y) {
    for (; x != nullptr && y != nullptr; x = x->next, y = y->next)
        if (x->value != y->value)
            return 0;
    return x == nullptr && y == nullptr;
}

int hasDay(int value, const dayNode* set) {
    for (; set != nullptr; set = set->next)
        if (set->value == value)
            return 1;
    return 0;
}

dayNode* addDay(int value, dayNode* set) {
    dayNode** at = &set;
    while (*at != nullptr && (*at)->value < value)
        at = &(*at)->next;
    if (*at != nullptr && (*at)->value == value)
        return set;
    dayNode* node = newDayNode(value);
    if (node == nullptr) {
        releaseDays(set);
        return nullptr;
    }
    node->next = *at;
    *at = node;
    return set;
}

dayNode* removeDay(int value, dayNode* set) {
    dayNode* prev = nullptr;
    for (dayNode* node = set; node != nullptr; prev = node, node = node->next)
        if (node->value == value) {
            dropNode(&set, prev, node);
            break;
        }
    return set;
}

dayNode* restrictDays(int a, int b, dayNode* set) {
    if (b < a) {
        releaseDays(set);
        return nullptr;
    }
    // The set is sorted: one leading run below a, one trailing run above b.
    dayNode* head = set;
    while (head != nullptr && head->value < a) {
        dayNode* next = head->next;
        head->next = nullptr;
        releaseDays(head);
        head = next;
    }
    dayNode* last = nullptr;
    for (dayNode* node = head; node != nullptr && node->value <= b; node = node->next)
        last = node;
    if (last == nullptr) {
        releaseDays(head);
        return nullptr;
    }
    releaseDays(last->next);
    last->next = nullptr;
    return head;
}

dayNode* unionDays(dayNode* x, dayNode* y) {
    dayNode* temp = newDayNode(-1);
    if (temp == nullptr) {
        releaseDays(x);
        releaseDays(y);
        return nullptr;
    }
    dayNode* tail = temp;
    while (x != nullptr && y != nullptr) {
        dayNode** from = y->value < x->value ? &y : &x;
        tail->next = *from;
        tail = *from;
        *from = (*from)->next;
    }
    tail->next = x != nullptr ? x : y;
    dayNode* head = temp->next;
    temp->next = nullptr;
    releaseDays(temp);
    return head;
}

namespace {

// Walks x and y as sorted sets; keeps the nodes of x that were matched by y
// (keepMatched) or those that were not.
dayNode* filterDays(dayNode* x, dayNode* y, bool keepMatched) {
    dayNode* head = x;
    dayNode* prev = nullptr;
    dayNode* node = x;
    const dayNode* other = y;
    while (node != nullptr) {
        bool matched = false;
        if (other != nullptr && node->value == other->value) {
            matched = true;
            other = other->next;
        } else if (other != nullptr && other->value < node->value) {
            other = other->next;
            continue;
        }
        if (matched != keepMatched) {
            node = dropNode(&head, prev, node);
        } else {
            prev = node;
            node = node->next;
        }
    }
    releaseDays(y);
    return head;
}

}  // namespace

dayNode* intersectDays(dayNode* x, dayNode* y) {
    return filterDays(x, y, true);
}

dayNode* minusDays(dayNode* x, dayNode* y) {
    return filterDays(x, y, false);
}

dayNode* copyDayList(const intList* records) {
    dayNode* head = nullptr;
    dayNode** tail = &head;
    for (; records != nullptr; records = records->next) {
        dayNode* node = newDayNode(records->value);
        if (node == nullptr) {
            releaseDays(head);
            return nullptr;
        }
        *tail = node;
        tail = &node->next;
    }
    return head;
}

void copyIntList(int* to, const int* from, int n) {
    if (to == nullptr || from == nullptr)
        return;
    if (from[0] == INT_MAX) {
        to[0] = n;
        for (int i = 0; i < n; i++)
            to[i + 1] = i;
        return;
    }
    to[0] = from[0];
    for (int i = 1; i <= from[0]; i++)
        to[i] = from[i];
}
